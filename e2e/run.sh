#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks in real browsers: installs what is missing (Chromium, Firefox ESR, a D-Bus
# daemon), builds or updates the host, then runs both browsers headless against it.
# Usage: e2e/run.sh [chromium] [firefox]     Prints one line per check, then "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(chromium firefox-esr python3 dbus-daemon dbus-bin)
scripts/install_packages.sh "${packages[@]}"

if [[ -z ${NESK_BRIDGE:-} ]]; then
    if [[ -f build/CMakeCache.txt ]]; then
        cmake --build build --target nesk-bridge >&2
    else
        scripts/setup.sh run >&2
    fi
fi

# As root, a private network namespace keeps the local server's port ours and the browsers off
# the network; elsewhere the runner waits for the port while another program holds it.
exec scripts/isolated.sh python3 e2e/run.py "$@"
