#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb and the .rpm the way docs/packaging.md tells a packager to (the deb and rpm
# presets), and proves what they claim:
#  1. two copies of the source, in different folders, build byte-identical binaries;
#  2. the packaging tests pass, and the whole suite passes in a dynamically linked build, on
#     this machine and in a minimal Debian root as a distribution's build runs it;
#  3. the packaged binary has every hardening flag (hardening-check); lintian, pedantic, finds
#     no error, warning or pedantic note in the .deb;
#     the extension's own packages (one per browser, unpacked where Debian's browsers load
#     system-wide extensions) are lintian-clean too;
#  4. the .deb installs into a clean Debian root (mmdebstrap, from this machine's apt sources)
#     with its dependencies, runs, and is removed and purged with nothing left behind; in
#     another clean root, README's commands and docs/packaging.md's lines run word for word
#     from a checkout on another filesystem in a path with a space, and build packages that
#     pass the checks of 3 (packaging/tests/documented_build.sh);
#  5. the .rpm is static, reproducible, requires no shared library, carries a real changelog,
#     %license, URL and %config(noreplace) on /etc only, and installs into a scratch rpm
#     database and root with no library at all, where it runs;
#  6. the .deb, installed into a throw-away root (an overlay of / in a mount namespace of our
#     own, so the machine is left as it was), serves Chromium and Firefox ESR through the
#     system-wide manifests it ships, with no `install` command run; the extension's packages,
#     installed beside it, put the reference extension in both browsers as a user starts them
#     on a fresh profile, and it takes a page's download to the host.
# Needs root (apt-get, namespaces, chroot) and Debian's archive (the clean root).
# Usage: scripts/package.sh   Leaves the proven packages, which allow the end-to-end test
# extension too, in build/packages/test-extension/ (NESK_PACKAGE_OUT for another folder than
# build/packages); NESK_RELEASE_PACKAGES=1 builds the host's packages for the release's
# extensions into build/packages/ instead.
set -euo pipefail
# A check reads a command's output from a here-string, not a pipe: grep -q stops at the first
# match, the writer then dies of SIGPIPE, and pipefail would take that for a failure.
. "$(dirname "$0")/lib.sh"
cd "$nesk_root"
root=$nesk_root
jobs=${NESK_JOBS:-6}
out=${NESK_PACKAGE_OUT:-$root/build/packages}

nesk_install build test package e2e

work=$(mktemp -d /tmp/nesk-package.XXXXXX)
chmod 755 "$work"  # some tests run the host as nobody, who must reach it
trap 'rm -rf "$work"' EXIT
step() { printf '\n== %s\n' "$*" >&2; }
started=$SECONDS
took() { echo "($((SECONDS - started)) s so far)" >&2; }

# The proven packages allow the end-to-end extension and the reference one, so that step 6 can
# load both.
read -r _ chromium_id < <(python3 e2e/run.py --print-extension-ids | grep '^chromium ')
read -r _ firefox_id < <(python3 e2e/run.py --print-extension-ids | grep '^firefox ')
# The copies carry no git history: the version is taken here, as a tarball's would be given.
version=$(cmake -DSOURCE="$root" -P cmake/NeskVersion.cmake)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1767225600)}

# docs/packaging.md's lines, in a copy: configure a preset with the ids and the version.
configure() {
    local source=$1 preset=$2
    shift 2
    (cd "$source" && cmake --preset "$preset" -DNESK_VERSION="$version" "$@" >/dev/null)
}
with_ids=(-DNESK_CHROMIUM_EXTENSION_IDS="$chromium_id" -DNESK_FIREFOX_EXTENSION_IDS="$firefox_id")

step "build $version in two folders"
first=$work/one/nesk-bridge
second=$work/two/elsewhere/src
nesk_copy_source "$first"
nesk_copy_source "$second"
configure "$first" deb "${with_ids[@]}"
configure "$second" deb "${with_ids[@]}" -DNESK_BUILD_TESTS=OFF
cmake --build "$first/build/deb" -j "$jobs" >/dev/null
cmake --build "$second/build/deb" -j "$jobs" >/dev/null
took

step "the two binaries are byte-identical"
cmp "$first/build/deb/nesk-bridge" "$second/build/deb/nesk-bridge"
echo "identical: $(sha256sum <"$first/build/deb/nesk-bridge" | cut -c1-16)..." >&2

step "the packaging tests of the package build"
nesk_isolated ctest --test-dir "$first/build/deb" --no-tests=error --output-on-failure -R '^packaging\.'

# The suite's install tests expect a build without extension ids of its own, so it runs on a
# third copy: the same preset, the default ids (the reference extension's) cleared, as a
# distribution's build runs it.
step "the dynamically linked build passes the test suite"
suite=$work/suite/nesk-bridge
nesk_copy_source "$suite"
# The interpreter the clean root below has too.
configure "$suite" deb -DNESK_BUILD_TESTS=ON -DNESK_WARNINGS_AS_ERRORS=ON \
    -DNESK_CHROMIUM_EXTENSION_IDS= -DNESK_FIREFOX_EXTENSION_IDS= -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build "$suite/build/deb" -j "$jobs" >/dev/null
nesk_isolated ctest --test-dir "$suite/build/deb" --no-tests=error --output-on-failure -j "$jobs"
took

# The sources of the clean roots below: this machine's apt sources.
mapfile -t sources < <(nesk_apt_sources)

# As a distribution's build runs it: in a minimal root with only what docs/packaging.md lists
# for running the tests, where no mount namespace can be made private (the root is no mount
# point), so the tests that need one skip and say why.
step "the suite in a minimal build root"
runtime=$(nesk_packages test-runtime | paste -sd, -)
hook="bash $(printf %q "$root/packaging/tests/suite_in_root.sh") \"\$1\" $(printf %q "$suite") $(printf %q "$suite/build/deb") -j $jobs"
mmdebstrap --variant=apt --quiet --include="$runtime" --customize-hook="$hook" bookworm /dev/null \
    "${sources[@]}"
took

step "completions parse in zsh and fish"
zsh -n "$first/build/deb/packaging/completions/_nesk-bridge"
fish --no-execute "$first/build/deb/packaging/completions/nesk-bridge.fish"

step "the .deb: hardening and lintian"
(cd "$first/build/deb" && cpack >/dev/null)
deb=$(echo "$first"/build/deb/nesk-bridge_*.deb)
dpkg-deb --info "$deb" | sed -n '/Package:/,$p' >&2
dpkg-deb --contents "$deb" >&2
dpkg-deb -x "$deb" "$work/deb-files"
# Control-flow protection is built in (-fcf-protection), but Debian 12's C start files carry no
# CET note, so no binary of the distribution shows it (hardening-check /usr/bin/dpkg says the
# same): that check is left to the flags.
hardening-check --nocfprotection "$work/deb-files/usr/bin/nesk-bridge" >&2
for field in Homepage Recommends Depends; do
    [[ -n $(dpkg-deb -f "$deb" "$field") ]] || { echo "the .deb has no $field" >&2; exit 1; }
done
grep -q libutf8proc <<<"$(dpkg-deb -f "$deb" Depends)" || { echo "the .deb does not depend on libutf8proc" >&2; exit 1; }
# Left at the info level: CPack strips without removing .comment, and the binary holds words
# cut where a message is split across lines, which the spelling check takes for typos.
lintian --pedantic --display-info --fail-on error,warning,pedantic "$deb" >&2 ||
    { echo "lintian objects to $deb" >&2; exit 1; }
took

step "the extension's packages"
mapfile -t extension_debs < <(bash packaging/extension/make_debs.sh "$first/build/deb" "$work/extension")
for package in "${extension_debs[@]}"; do
    grep -q '/manifest.json$' <<<"$(dpkg-deb --contents "$package")" ||
        { echo "$package holds no extension" >&2; exit 1; }
    [[ $(dpkg-deb -f "$package" Depends) == nesk-bridge* ]] ||
        { echo "$package does not depend on the host" >&2; exit 1; }
done
grep -q ' ./usr/share/chromium/extensions/nesk-bridge/manifest.json$' <<<"$(dpkg-deb --contents "${extension_debs[0]}")"
grep -q ' ./usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/[^/]*/manifest.json$' \
    <<<"$(dpkg-deb --contents "${extension_debs[1]}")"
# At the info level: the extension's own pages (popup, options) look like documentation to it.
lintian --pedantic --fail-on error,warning,pedantic "${extension_debs[@]}" >&2 ||
    { echo "lintian objects to the extension's packages" >&2; exit 1; }

step "the .deb in a clean Debian root: install, run, remove, purge"
hook="bash $(printf %q "$root/packaging/tests/clean_root.sh") \"\$1\" $(printf %q "$deb")"
mmdebstrap --variant=apt --quiet --customize-hook="$hook" bookworm /dev/null "${sources[@]}"
took

step "README's commands and docs/packaging.md's lines, word for word, in a clean Debian root"
bash packaging/tests/documented_build.sh "$jobs"
took

step "the .rpm: static, reproducible, installed into a scratch database"
# The rpm preset: RPM distributions' layout (/usr/lib64/mozilla, zsh's site-functions) and a
# static binary, so that one package serves them all.
configure "$first" rpm "${with_ids[@]}" -DNESK_BUILD_TESTS=OFF
cmake --build "$first/build/rpm" -j "$jobs" >/dev/null
(cd "$first/build/rpm" && cpack >/dev/null)
rpm_file=$(echo "$first"/build/rpm/nesk-bridge-*.rpm)
mv "$rpm_file" "$work/first.rpm"
(cd "$first/build/rpm" && cpack >/dev/null)
cmp "$work/first.rpm" "$rpm_file" || { echo "two runs of cpack made different .rpm files" >&2; exit 1; }
rpm -qpi "$rpm_file" >&2
rpm -qpl "$rpm_file" >&2
requires=$(rpm -qp --requires "$rpm_file")
echo "requires: $(echo $requires)" >&2
if grep -E '\.so|GLIBC|boost' <<<"$requires"; then
    echo "the .rpm requires shared libraries: it would install only where they match" >&2
    exit 1
fi
grep -q "Release $version" <<<"$(rpm -qp --changelog "$rpm_file")" ||
    { echo "the .rpm's changelog is not ours: $(rpm -qp --changelog "$rpm_file")" >&2; exit 1; }
[[ $(rpm -qp --queryformat '%{URL}' "$rpm_file") == http* ]] || { echo "the .rpm has no URL" >&2; exit 1; }
grep -q LICENSE <<<"$(rpm -qp --licensefiles "$rpm_file")" || { echo "the .rpm marks no %license" >&2; exit 1; }
configs=$(rpm -qp --configfiles "$rpm_file")
if [[ -z $configs ]] || grep -v '^/etc/' <<<"$configs"; then
    echo "the .rpm's configuration files must be those under /etc: $configs" >&2
    exit 1
fi
# Debian's rpm keeps its database in the home folder; an RPM distribution's place is given.
rpm_root=$work/rpm-root
rpm_in_root=(rpm --root "$rpm_root" --dbpath /var/lib/rpm)
"${rpm_in_root[@]}" --initdb
"${rpm_in_root[@]}" -i --nosignature "$rpm_file" 2> >(grep -v "use Alien\|know what you are doing" >&2)
# The root holds the package's files and rpm's database, nothing else: no C library, no Boost.
chroot "$rpm_root" /usr/bin/nesk-bridge --version >&2
chroot "$rpm_root" /usr/bin/nesk-bridge manifest --family firefox --host-path /usr/bin/nesk-bridge >/dev/null
grep -q '"path": "/usr/bin/nesk-bridge"' "$rpm_root/usr/lib64/mozilla/native-messaging-hosts/app.nesk.bridge.json"
"${rpm_in_root[@]}" -e nesk-bridge 2> >(grep -v "use Alien\|know what you are doing" >&2)
left=$(cd "$rpm_root" && find . -path ./var/lib/rpm -prune -o -type f -print)
[[ -z $left ]] || { echo "rpm -e left: $left" >&2; exit 1; }
took

step "end to end against the .deb and the extension's packages installed in a throw-away root"
# The overlay's upper layer lives on a tmpfs of the namespace: all it wrote goes with it. The
# source tree is bound in at a fixed place, since the root's /tmp is a tmpfs of its own and the
# tree may lie on another filesystem than /, which the overlay does not show.
mkdir "$work/layer" "$work/root"
installed_before=$(dpkg-query -W -f='${Status}' nesk-bridge 2>/dev/null || true)
unshare -m -n sh -eu -c '
    work=$1 deb=$2 tree=$3
    mount --make-rprivate /
    mount -t tmpfs tmpfs "$work/layer"
    mkdir "$work/layer/upper" "$work/layer/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" \
        "$work/root"
    mount --rbind /dev "$work/root/dev"
    mount -t proc proc "$work/root/proc"
    mount --rbind /sys "$work/root/sys"
    mount -t tmpfs tmpfs "$work/root/tmp"
    mount -t tmpfs tmpfs "$work/root/run"
    mkdir "$work/root/run/nesk-source"
    mount --bind "$tree" "$work/root/run/nesk-source"
    shift 3
    mkdir "$work/root/tmp/packages"
    cp "$deb" "$@" "$work/root/tmp/packages/"
    ip link set lo up
    chroot "$work/root" sh -euc "
        dpkg -i /tmp/packages/*.deb >/dev/null
        ls /etc/chromium/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts >/dev/null
        NESK_BRIDGE=/usr/bin/nesk-bridge python3 /run/nesk-source/e2e/run.py --system-manifests \
            --packaged-extension
    "
' sh "$work" "$deb" "$root" "${extension_debs[@]}" 2>&1 ||
    { echo "end-to-end checks against the packages failed" >&2; exit 1; }
if [[ $(dpkg-query -W -f='${Status}' nesk-bridge 2>/dev/null || true) != "$installed_before" ]]; then
    echo "the machine's own package database changed: the throw-away root leaked" >&2
    exit 1
fi
took

# What is left for people: with NESK_RELEASE_PACKAGES=1, packages for the release's extensions
# (the build's default ids, the reference extension's, or NESK_CHROMIUM_EXTENSION_IDS and
# NESK_FIREFOX_EXTENSION_IDS where set); else the proven ones, which allow the test extension
# too and say so by their folder.
if [[ ${NESK_RELEASE_PACKAGES:-} == 1 ]]; then
    step "packages for the release's extensions"
    release_ids=()
    [[ -v NESK_CHROMIUM_EXTENSION_IDS ]] && release_ids+=(-DNESK_CHROMIUM_EXTENSION_IDS="$NESK_CHROMIUM_EXTENSION_IDS")
    [[ -v NESK_FIREFOX_EXTENSION_IDS ]] && release_ids+=(-DNESK_FIREFOX_EXTENSION_IDS="$NESK_FIREFOX_EXTENSION_IDS")
    release=$work/release/nesk-bridge
    nesk_copy_source "$release"
    for preset in deb rpm; do
        configure "$release" $preset "${release_ids[@]}" -DNESK_BUILD_TESTS=OFF
        cmake --build "$release/build/$preset" -j "$jobs" >/dev/null
        (cd "$release/build/$preset" && cpack >/dev/null)
    done
    mkdir -p "$out"
    cp "$release"/build/deb/nesk-bridge_*.deb "$release"/build/rpm/nesk-bridge-*.rpm "${extension_debs[@]}" "$out/"
else
    out=$out/test-extension
    mkdir -p "$out"
    cp "$deb" "$rpm_file" "${extension_debs[@]}" "$out/"
    echo "These host packages allow the end-to-end test extension as well as the reference one;" \
         "NESK_RELEASE_PACKAGES=1 builds them for the release's extensions alone." >&2
fi
step "packages proven in $((SECONDS - started)) s: $out: $(cd "$out" && ls | tr '\n' ' ')"
