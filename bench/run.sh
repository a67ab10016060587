#!/usr/bin/env bash
# Builds what the benchmarks need (scripts/setup.sh bench), then runs every figure side by side
# with its floor and prints the table. Usage: bench/run.sh [--quick] [nesk-bench options...]
#
# The figures use the local server's port 127.0.0.1:6543; when another program holds it, the
# run waits for it. Do not run the test suite at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${NESK_BUILD_DIR:-build}

options=(-DNESK_BUILD_BENCH=ON)
# The test suite needs GoogleTest, which the bench set-up does not install.
dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed" \
    || options+=(-DNESK_BUILD_TESTS=OFF)
NESK_BUILD_DIR="$build_dir" scripts/setup.sh bench "${options[@]}" >&2

exec "$build_dir/bench/nesk-bench" --bridge "$build_dir/nesk-bridge" "$@"
