#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what a purpose needs from Debian's archive (only what is missing; the lists are
# scripts/packages/*.txt), then configures and builds its preset of CMakePresets.json in
# build/<preset>. Everything it prints goes to stderr.
# Usage: scripts/setup.sh [run|test|bench|fuzz] [--preset NAME] [cmake -D options...]
#   run    the binary alone (preset run, build/run/nesk-bridge)
#   test   the suite's dependencies too (preset ci; asan and tsan use the same set-up)
#   bench  the benchmarks (preset bench)
#   fuzz   clang and libFuzzer (preset fuzz)
# --preset may stand anywhere; cmake options given are set in that preset's cache.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$nesk_root"

purpose=run
preset=
options=()
while (($#)); do
    case $1 in
        run | test | bench | fuzz) purpose=$1 ;;
        --preset) preset=${2:?--preset needs a name}; shift ;;
        --preset=*) preset=${1#--preset=} ;;
        -D*) options+=("$1") ;;
        *) echo "setup.sh: unknown argument '$1' (see the usage at the top of scripts/setup.sh)" >&2
           exit 2 ;;
    esac
    shift
done

case $purpose in
    run) lists=(build run); preset=${preset:-run} ;;
    test) lists=(build test sanitizers); preset=${preset:-ci} ;;
    bench) lists=(build bench); preset=${preset:-bench} ;;
    fuzz) lists=(build sanitizers); preset=${preset:-fuzz} ;;
esac

nesk_install "${lists[@]}"
nesk_build "$preset" "${options[@]}"
