#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test suite of a build, run in a minimal Debian root as a distribution's build runs it
# (dh_auto_test in a chroot whose root is no mount point), as mmdebstrap hands the root to a
# customize hook. The source tree, with the build in it, is bound in at its own path, so the
# paths compiled into the tests hold; the root gets a network of its own with only loopback.
# Usage: suite_in_root.sh ROOT SOURCE_DIR BUILD_DIR [ctest options...]
set -euo pipefail
root=$1 source=$2 build=$3
shift 3
mkdir -p "$root$source"
mount --bind "$source" "$root$source"
status=0
unshare -n sh -c 'ip link set lo up && exec chroot "$0" ctest --test-dir "$1" --no-tests=error \
    --output-on-failure "$@"' "$root" "$build" "$@" || status=$?
# Lazily: a daemon a failed test left behind must not keep the build bound in, where the
# root's clean-up would reach it.
umount -l "$root$source"
exit "$status"
