#!/usr/bin/env bash
# Sets up, then builds and runs the whole suite: once in a plain build with warnings as errors,
# once under AddressSanitizer with UndefinedBehaviorSanitizer, once under ThreadSanitizer; then
# end to end in real browsers.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The binary tests need the local server's fixed port. A private network namespace keeps a
# running Nesk application, or another test run, off it and out of the results.
isolated() {
    if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
        unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
    else
        "$@"
    fi
}

NESK_BUILD_DIR=build scripts/setup.sh test -DNESK_BUILD_TESTS=ON -DNESK_WARNINGS_AS_ERRORS=ON
isolated ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs"

NESK_BUILD_DIR=build-asan scripts/setup.sh test -DNESK_BUILD_TESTS=ON -DNESK_WARNINGS_AS_ERRORS=ON \
    -DNESK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    isolated ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$jobs"

NESK_BUILD_DIR=build-tsan scripts/setup.sh test -DNESK_BUILD_TESTS=ON -DNESK_WARNINGS_AS_ERRORS=ON \
    -DNESK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    isolated ctest --test-dir build-tsan --no-tests=error --output-on-failure -j "$jobs"

# Every parser of outside input under libFuzzer, for a bounded time each.
FUZZ_SECONDS=${FUZZ_SECONDS:-20} scripts/fuzz.sh

# End to end in headless Chromium and Firefox ESR, with the plain and the sanitizer build; the
# runner installs the browsers and isolates its own network.
bash e2e/run.sh
NESK_BRIDGE=build-asan/nesk-bridge bash e2e/run.sh
