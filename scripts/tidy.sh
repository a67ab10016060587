#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs clang-tidy (.clang-tidy) on the product's sources, src/, with the compile commands of the
# ci preset's build (build/ci); configures that build first when it has none. Prints each finding; exits
# non-zero when there is any. Usage: scripts/tidy.sh [file...]   (default: every src/ file)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$nesk_root"
nesk_install tidy

build_dir=$(nesk_build_dir ci)
if [[ ! -f $build_dir/compile_commands.json ]]; then
    cmake --preset ci >/dev/null
fi
# The generated header (build_settings.hpp) must exist before anything is parsed.
cmake --build "$build_dir" --target nesk_platform_text >/dev/null

files=()
if (($# == 0)); then
    mapfile -t files < <(find "$PWD/src" -name '*.cpp' | sort)
else
    mapfile -t files < <(realpath -- "$@")
fi
# Each argument is a pattern for the files to check; anchored, a path names one file.
run-clang-tidy -quiet -p "$build_dir" -j "${NESK_TIDY_JOBS:-$(nproc)}" "${files[@]/#/^}"
