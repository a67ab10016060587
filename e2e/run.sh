#!/usr/bin/env bash
# End-to-end checks in real browsers: installs what is missing (Chromium, Firefox ESR, a D-Bus
# daemon), builds the host if there is none, then runs both browsers headless against it.
# Usage: e2e/run.sh [chromium] [firefox]     Prints one line per check, then "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(chromium firefox-esr python3 dbus-daemon dbus-bin)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    # Other jobs on the machine may hold the package lock for a while.
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=300 "${missing[@]}" >&2
fi

if [[ -z ${NESK_BRIDGE:-} ]]; then
    if [[ -f build/CMakeCache.txt ]]; then
        cmake --build build --target nesk-bridge >&2
    else
        scripts/setup.sh run >&2
    fi
fi

exec python3 e2e/run.py "$@"
