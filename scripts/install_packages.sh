#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the named purposes need (scripts/packages/<purpose>.txt: build, run, test,
# sanitizers, tidy, e2e, bench, package) and is missing, with apt-get, as root or through sudo.
# Usage: scripts/install_packages.sh PURPOSE...      --list PURPOSE... prints the names only.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
if [[ ${1:-} == --list ]]; then
    nesk_packages "${@:2}"
    exit
fi
if (($# == 0)); then
    echo "usage: scripts/install_packages.sh [--list] PURPOSE...   ($(cd "$nesk_root/scripts/packages" && ls | sed 's/\.txt$//' | tr '\n' ' '))" >&2
    exit 2
fi
nesk_install "$@"
