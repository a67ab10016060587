#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The browser figure: installs Chromium if it is missing, builds the host and the bench's
# helpers, then times native messaging in headless Chromium for the host, the C relay and an
# echo host, alternated. Usage: bench/browser/run.sh [--quick] [run.py options...]
#        bench/browser/run.sh --decision [--samples N]   click to decision with the extension
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"
cd "$nesk_root"
build_dir=$(nesk_build_dir bench)

nesk_install e2e
# --decision: click to decision with the reference extension instead (decision.py).
if [[ ${1:-} == --decision ]]; then
    if nesk_built bench; then
        cmake --build "$build_dir" --target nesk-bridge >&2
    else
        bench/run.sh --build-only
    fi
    exec scripts/isolated.sh python3 bench/browser/decision.py --bridge "$build_dir/nesk-bridge" "${@:2}"
fi

if nesk_built bench; then
    cmake --build "$build_dir" --target nesk-bridge nesk-bench-floor-relay nesk-bench-server >&2
else
    bench/run.sh --build-only
fi

run=(python3 bench/browser/run.py --build-dir "$build_dir" "$@")
# The local server's fixed port, 127.0.0.1:6543, ours alone in a private network namespace.
nesk_can_isolate ||
    echo "bench/browser/run.sh: no private network namespace; sharing 127.0.0.1:6543" >&2
nesk_isolated "${run[@]}"
