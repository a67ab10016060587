#!/usr/bin/env bash
# Sets up, then builds and runs the whole suite: once in a plain build with warnings as errors,
# once under AddressSanitizer with UndefinedBehaviorSanitizer, once under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

NESK_BUILD_DIR=build scripts/setup.sh test -DNESK_WARNINGS_AS_ERRORS=ON
ctest --test-dir build --output-on-failure -j "$jobs"

NESK_BUILD_DIR=build-asan scripts/setup.sh test -DNESK_WARNINGS_AS_ERRORS=ON \
    -DNESK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

NESK_BUILD_DIR=build-tsan scripts/setup.sh test -DNESK_WARNINGS_AS_ERRORS=ON \
    -DNESK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs"
