#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up and builds (the run preset, build/run), then sends one message through the bridge and
# prints the reply: the reply alone on stdout, so it pipes into jq; the set-up's and the
# build's output go to stderr.
# When nothing listens on the local server's port, the stand-in for the Nesk application
# (tools/standin_server.py) answers instead, its log on stderr, and is stopped afterwards;
# NESK_NO_STANDIN=1 leaves it out.
# Usage: scripts/run.sh ['{"action":"ping"}']
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$nesk_root"
scripts/setup.sh run >&2
message=${1:-'{"action":"ping"}'}

port=6543
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

standin=
stop_standin() {
    if [[ -n $standin ]]; then
        kill "$standin" 2>/dev/null || true
        wait "$standin" 2>/dev/null || true
    fi
}
trap stop_standin EXIT

if [[ ${NESK_NO_STANDIN:-} != 1 ]] && ! listening; then
    if command -v python3 >/dev/null; then
        echo "Nothing listens on 127.0.0.1:$port: the stand-in answers for the Nesk application." >&2
        python3 tools/standin_server.py --port "$port" >&2 &
        standin=$!
        for _ in $(seq 50); do
            listening && break
            kill -0 "$standin" 2>/dev/null || break
            sleep 0.1
        done
    else
        echo "Nothing listens on 127.0.0.1:$port, and without python3 there is no stand-in." >&2
    fi
fi

status=0
"$(nesk_build_dir run)/nesk-bridge" send "$message" || status=$?
exit "$status"
