#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The browser figure: installs Chromium if it is missing, builds the host and the bench's
# helpers, then times native messaging in headless Chromium for the host, the C relay and an
# echo host, alternated. Usage: bench/browser/run.sh [--quick] [run.py options...]
#        bench/browser/run.sh --decision [--samples N]   click to decision with the extension
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${NESK_BUILD_DIR:-build}

# --decision: click to decision with the reference extension instead (decision.py).
if [[ ${1:-} == --decision ]]; then
    scripts/install_packages.sh chromium python3 dbus-daemon
    if [[ -f $build_dir/CMakeCache.txt ]]; then
        cmake --build "$build_dir" --target nesk-bridge >&2
    else
        NESK_BUILD_DIR="$build_dir" scripts/setup.sh run >&2
    fi
    exec scripts/isolated.sh python3 bench/browser/decision.py --bridge "$build_dir/nesk-bridge" "${@:2}"
fi

scripts/install_packages.sh chromium python3
if [[ -f $build_dir/CMakeCache.txt ]] && grep -q '^NESK_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    cmake --build "$build_dir" --target nesk-bridge nesk-bench-floor-relay nesk-bench-server >&2
else
    NESK_BUILD_DIR="$build_dir" bench/run.sh --build-only
fi

run=(python3 bench/browser/run.py --build-dir "$build_dir" "$@")
# The local server's fixed port, 127.0.0.1:6543, ours alone in a private network namespace.
scripts/isolated.sh --check ||
    echo "bench/browser/run.sh: no private network namespace; sharing 127.0.0.1:6543" >&2
exec scripts/isolated.sh "${run[@]}"
