#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private network namespace with only loopback up, when this is root and the
# kernel permits it; otherwise runs it as it is. The local server's fixed port, 127.0.0.1:6543,
# is then ours alone: a running Nesk application or another run neither answers our requests
# nor receives them.
# Usage: scripts/isolated.sh COMMAND [ARG...]   Runs COMMAND, isolated when it can be.
#        scripts/isolated.sh --check            Exits 0 when a run would be isolated.
set -euo pipefail

can_isolate() {
    [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null && unshare -n true 2>/dev/null
}

if [[ ${1:-} == --check ]]; then
    can_isolate
    exit
fi
if (($# == 0)); then
    echo "usage: scripts/isolated.sh COMMAND [ARG...] | --check" >&2
    exit 2
fi
if can_isolate; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
