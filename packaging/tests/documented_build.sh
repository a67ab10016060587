#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The documented paths, word for word, in a clean Debian root (mmdebstrap, from this machine's
# apt sources, with nothing added): the blocks of README.md and docs/packaging.md marked
# `<!-- documented-build: NAME -->` are taken from the files and run as they stand, by the
# root's shell, from copies of the source on a tmpfs of their own (another filesystem than the
# root's /) in a folder whose name holds a space.
#  1. A newcomer's: README's run command, which installs what it needs, builds and sends a
#     ping; then README's plain CMake line, whose binary must run.
#  2. A packager's, in a second copy: docs/packaging.md's install line, then its configure,
#     build, test and cpack lines. The .deb passes lintian (pedantic) and hardening-check; an
#     .rpm is made, built with the same flags, and its static binary has full RELRO.
# The newcomer's path goes first: it installs less, so the packager's install line still has
# the test and packaging tools to bring.
# Needs root (mmdebstrap, chroot, mounts) and Debian's archive.
# Usage: documented_build.sh [JOBS]      (JOBS: the builds' and the tests' parallelism, 6)
#        documented_build.sh --check-blocks   only that each marked block is there and parses
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"
self=$nesk_root/packaging/tests/documented_build.sh
# The marked blocks: the document, the marker's name (also the script's in the root).
blocks=("README.md readme-run" "README.md readme-plain-cmake"
        "docs/packaging.md packaging-install" "docs/packaging.md packaging-build")

# ---- documented_build.sh --check-blocks: each block is there and parses (a quick test) -------
if [[ ${1:-} == --check-blocks ]]; then
    for entry in "${blocks[@]}"; do
        read -r doc name <<<"$entry"
        block=$(nesk_documented_block "$nesk_root/$doc" "$name") || exit 1
        sh -n -c "$block" || { echo "$doc's block $name does not parse" >&2; exit 1; }
    done
    echo "the documented blocks are there and parse: ${blocks[*]}"
    exit 0
fi

# ---- inside mmdebstrap's customize hook: documented_build.sh --in-root ROOT WORK JOBS ----------
if [[ ${1:-} == --in-root ]]; then
    root=$2 work=$3 jobs=$4
    checkouts="/srv/nesk checkouts"
    # What a person's login shell would have; the parallelism is the one thing added, so the
    # builds leave room for the machine's other work.
    in_root_shell() {
        local dir=$1 script=$2
        chroot "$root" env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            CMAKE_BUILD_PARALLEL_LEVEL="$jobs" CTEST_PARALLEL_LEVEL="$jobs" \
            sh -c 'cd "$1" && exec sh -ex "$2"' sh "$dir" "$script"
    }
    mkdir -p "$root$checkouts"
    mount -t tmpfs -o mode=755,size=8g tmpfs "$root$checkouts"
    trap 'umount -l "$root$checkouts"' EXIT
    cp "$work"/*.sh "$root/tmp/"
    for copy in newcomer packager; do
        cp -a "$work/source" "$root$checkouts/$copy"
    done
    [[ $(stat -f -c %i "$root$checkouts") != $(stat -f -c %i "$root/") ]] ||
        { echo "the checkouts are not on a filesystem of their own" >&2; exit 1; }

    echo "-- README: the run command, in $checkouts/newcomer" >&2
    in_root_shell "$checkouts/newcomer" /tmp/readme-run.sh >"$work/out/reply.json"
    echo "-- README: the plain CMake line" >&2
    in_root_shell "$checkouts/newcomer" /tmp/readme-plain-cmake.sh
    chroot "$root" "$checkouts/newcomer/build/plain/nesk-bridge" --version >"$work/out/plain-version"

    echo "-- docs/packaging.md: the install line, in $checkouts/packager" >&2
    in_root_shell "$checkouts/packager" /tmp/packaging-install.sh
    echo "-- docs/packaging.md: configure, build, test, cpack" >&2
    in_root_shell "$checkouts/packager" /tmp/packaging-build.sh
    cp "$root$checkouts"/packager/build/deb/*.deb "$root$checkouts"/packager/build/rpm/*.rpm "$work/out/"
    cp "$root$checkouts/packager/build/rpm/build.ninja" "$work/out/rpm-build.ninja"
    exit 0
fi

# ---- the driver ---------------------------------------------------------------------------------
jobs=${1:-6}
nesk_install build package
work=$(mktemp -d /tmp/nesk-documented.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"
# Taken from the documents now, so what runs is what they say.
for entry in "${blocks[@]}"; do
    read -r doc name <<<"$entry"
    nesk_documented_block "$nesk_root/$doc" "$name" >"$work/$name.sh"
done
nesk_copy_source "$work/source"

mapfile -t sources < <(nesk_apt_sources)
hook="bash $(printf %q "$self") --in-root \"\$1\" $(printf %q "$work") $jobs"
mmdebstrap --variant=apt --quiet --customize-hook="$hook" bookworm /dev/null "${sources[@]}" ||
    { echo "documented build: a documented command failed in the clean root (above)" >&2; exit 1; }

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
out=$work/out
python3 -c 'import json, sys; json.load(sys.stdin)' <"$out/reply.json" ||
    fail "README's run command printed no JSON reply: $(cat "$out/reply.json")"
grep -q '^nesk-bridge ' "$out/plain-version" ||
    fail "the plain CMake build's --version says: $(cat "$out/plain-version")"

debs=("$out"/*.deb) rpms=("$out"/*.rpm)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "docs/packaging.md's lines made no single .deb: ${debs[*]}"
[[ ${#rpms[@]} == 1 && -f ${rpms[0]} ]] || fail "docs/packaging.md's lines made no single .rpm: ${rpms[*]}"
if [[ -f ${debs[0]} ]]; then
    # As in scripts/package.sh: left at the info level are the .comment section CPack's strip
    # keeps and words of messages split across lines that the spelling check takes for typos.
    lintian --pedantic --display-info --fail-on error,warning,pedantic "${debs[0]}" >&2 ||
        fail "lintian objects to ${debs[0]##*/}"
    dpkg-deb -x "${debs[0]}" "$work/deb-files"
    # Control-flow protection is built in, but Debian 12's C start files carry no CET note.
    hardening-check --nocfprotection "$work/deb-files/usr/bin/nesk-bridge" >&2 ||
        fail "the .deb's binary lacks a hardening flag"
fi
if [[ -f ${rpms[0]} ]]; then
    rpm -qpi "${rpms[0]}" >/dev/null 2>&1 || fail "rpm cannot read ${rpms[0]##*/}"
    mkdir "$work/rpm-files"
    rpm2archive - <"${rpms[0]}" | tar -xz -C "$work/rpm-files"
    # hardening-check reads what a binary imports from the C library, which a static one does
    # not: the .rpm's build is held to passing the flags, and its binary to full RELRO (PIE and
    # immediate binding need the dynamic loader it goes without).
    for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2 \
        -Wl,-z,relro -Wl,-z,now; do
        grep -qe "$flag" "$out/rpm-build.ninja" || fail "the .rpm's build does not pass $flag"
    done
    grep -q GNU_RELRO <<<"$(readelf -lW "$work/rpm-files/usr/bin/nesk-bridge")" ||
        fail "the .rpm's binary has no read-only relocations"
fi

if ((failures)); then
    echo "documented build: $failures failure(s)" >&2
    exit 1
fi
echo "documented build: README's commands and docs/packaging.md's lines ran as written;" \
    "$(cat "$out/plain-version"); ${debs[0]##*/} and ${rpms[0]##*/}" >&2
