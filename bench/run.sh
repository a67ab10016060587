#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds what the benchmarks need (scripts/setup.sh bench), then runs every figure side by side
# with its floor and prints the table. Usage: bench/run.sh [--quick] [nesk-bench options...]
#   bench/run.sh --browser [--quick]   the browser figure instead (bench/browser/run.sh)
#   bench/run.sh --build-only          builds and runs nothing
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
cd "$nesk_root"
build_dir=$(nesk_build_dir bench)
if [[ ${1:-} == --browser ]]; then
    exec bench/browser/run.sh "${@:2}"
fi

# The bench preset (build/bench): the benchmarks, no tests.
scripts/setup.sh bench
if [[ ${1:-} == --build-only ]]; then
    exit 0
fi

bench=("$build_dir/bench/nesk-bench" --bridge "$build_dir/nesk-bridge" "$@")
# The figures need the local server's fixed port, 127.0.0.1:6543. In a private network
# namespace it is ours alone: a running Nesk application or a test run neither disturbs the
# figures nor receives their requests. Elsewhere nesk-bench waits while another program holds
# the port; do not run the test suite meanwhile.
nesk_can_isolate \
    || echo "bench/run.sh: no private network namespace; sharing 127.0.0.1:6543 with the machine" >&2
nesk_isolated "${bench[@]}"
