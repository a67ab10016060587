#!/usr/bin/env bash
# Sets up and builds, then sends one message through the bridge and prints the reply.
# Usage: scripts/run.sh ['{"action":"ping"}']
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run -DNESK_BUILD_TESTS=OFF
message=${1:-'{"action":"ping"}'}
exec build/nesk-bridge send "$message"
