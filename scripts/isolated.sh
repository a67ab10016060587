#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private network namespace with only loopback up, when this is root and the
# kernel permits it; otherwise runs it as it is (scripts/lib.sh says why).
# Usage: scripts/isolated.sh COMMAND [ARG...]   Runs COMMAND, isolated when it can be.
#        scripts/isolated.sh --check            Exits 0 when a run would be isolated.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
if [[ ${1:-} == --check ]]; then
    nesk_can_isolate
    exit
fi
if (($# == 0)); then
    echo "usage: scripts/isolated.sh COMMAND [ARG...] | --check" >&2
    exit 2
fi
nesk_isolated "$@"
