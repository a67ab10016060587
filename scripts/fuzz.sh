#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# in build/fuzz/ (the fuzz preset), then runs each for a bounded time. New inputs go to
# build/fuzz/corpus/; the seeds in fuzz/corpus/ are only read. Crashing inputs are kept in
# build/fuzz/artifacts/.
# Exits non-zero when any target crashes or fails a property.
# Usage: scripts/fuzz.sh [target...]   (FUZZ_SECONDS per target, default 30)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$nesk_root"

seconds=${FUZZ_SECONDS:-30}
build_dir=build/fuzz
scripts/setup.sh fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
    for source in fuzz/*_fuzzer.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name%_fuzzer}")
    done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
    binary="$build_dir/fuzz/${target}_fuzzer"
    seeds="fuzz/corpus/$target"
    corpus="$build_dir/corpus/$target"
    artifacts="$build_dir/artifacts/$target"
    if [[ ! -x $binary ]]; then
        echo "fuzz.sh: no target named $target" >&2
        failed+=("$target")
        continue
    fi
    mkdir -p "$corpus" "$artifacts" "$seeds"
    echo "== $target: ${seconds}s" >&2
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$seeds" \
        >"$build_dir/$target.log" 2>&1; then
        tail -n 40 "$build_dir/$target.log" >&2
        failed+=("$target")
    else
        grep -E '^stat::number_of_executed_units|^stat::new_units_added' \
            "$build_dir/$target.log" >&2 || true
    fi
done

if ((${#failed[@]})); then
    echo "fuzz.sh: failed: ${failed[*]} (inputs in $build_dir/artifacts/)" >&2
    exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets ran ${seconds}s without a failure" >&2
