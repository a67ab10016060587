#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds what the benchmarks need (scripts/setup.sh bench), then runs every figure side by side
# with its floor and prints the table. Usage: bench/run.sh [--quick] [nesk-bench options...]
#   bench/run.sh --browser [--quick]   the browser figure instead (bench/browser/run.sh)
#   bench/run.sh --build-only          builds and runs nothing
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${NESK_BUILD_DIR:-build}
if [[ ${1:-} == --browser ]]; then
    exec bench/browser/run.sh "${@:2}"
fi

options=(-DNESK_BUILD_BENCH=ON)
# The test suite needs GoogleTest, which the bench set-up does not install.
dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed" \
    || options+=(-DNESK_BUILD_TESTS=OFF)
NESK_BUILD_DIR="$build_dir" scripts/setup.sh bench "${options[@]}" >&2
if [[ ${1:-} == --build-only ]]; then
    exit 0
fi

bench=("$build_dir/bench/nesk-bench" --bridge "$build_dir/nesk-bridge" "$@")
# The figures need the local server's fixed port, 127.0.0.1:6543. In a private network
# namespace it is ours alone: a running Nesk application or a test run neither disturbs the
# figures nor receives their requests. Elsewhere nesk-bench waits while another program holds
# the port; do not run the test suite meanwhile.
scripts/isolated.sh --check \
    || echo "bench/run.sh: no private network namespace; sharing 127.0.0.1:6543 with the machine" >&2
exec scripts/isolated.sh "${bench[@]}"
