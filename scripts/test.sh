#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the extension's unit tests, then sets up, builds and runs the whole suite: once in a
# plain build with warnings as errors, once under AddressSanitizer with
# UndefinedBehaviorSanitizer, once under ThreadSanitizer; then
# clang-tidy, the fuzzers, end to end in real browsers, and the packages. Each build is a preset
# of CMakePresets.json (ci, asan, tsan), in build/<preset>.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$nesk_root"
jobs=$(nproc)
# Many tests start processes and buses and wait for them within bounds: half the cores keep a
# machine loaded by the suite itself from being what they measure.
test_jobs=$(((jobs + 1) / 2))

# The browser extension's own logic, with node's built-in test runner: no npm package.
nesk_install extension
node --test tests/extension/

# The binary tests need the local server's fixed port; a private network namespace keeps a
# running Nesk application, or another test run, off it and out of the results.
for preset in ci asan tsan; do
    scripts/setup.sh test --preset "$preset"
    nesk_isolated ctest --preset "$preset" -j "$test_jobs"
done

# clang-tidy's checks (.clang-tidy) on the product's sources, with the ci build's compile
# commands: function size, unused code, bugprone.
scripts/tidy.sh

# Every parser of outside input under libFuzzer, for a bounded time each.
FUZZ_SECONDS=${FUZZ_SECONDS:-20} scripts/fuzz.sh

# End to end in headless Chromium and Firefox ESR, with the plain and the sanitizer build; the
# runner installs the browsers and isolates its own network.
bash e2e/run.sh
NESK_BRIDGE=$(nesk_build_dir asan)/nesk-bridge bash e2e/run.sh

# The .deb and .rpm as a distribution builds them: reproducible, hardened, tested, lintian-clean,
# installed and purged in a clean root, and serving both browsers. Needs root.
if [[ $(id -u) -eq 0 ]]; then
    bash scripts/package.sh
else
    echo "scripts/test.sh: not root, so the package checks (scripts/package.sh) are left out" >&2
fi
