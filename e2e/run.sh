#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks in real browsers: installs what is missing (Chromium, Firefox ESR, a D-Bus
# daemon), builds or updates the host, then runs both browsers headless against it.
# Usage: e2e/run.sh [chromium] [firefox]     Prints one line per check, then "N passed, N failed".
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
cd "$nesk_root"

nesk_install e2e
# The run preset's binary (build/run), unless another is named.
if [[ -z ${NESK_BRIDGE:-} ]]; then
    scripts/setup.sh run
fi

# As root, a private network namespace keeps the local server's port ours and the browsers off
# the network; elsewhere the runner waits for the port while another program holds it.
nesk_isolated python3 e2e/run.py "$@"
