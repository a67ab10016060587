#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb and the .rpm as a distribution would, and proves them:
#  1. two copies of the source, in different folders, build byte-identical binaries;
#  2. the dynamically linked build passes the test suite;
#  3. lintian finds no error in the .deb; rpm lists what the .rpm needs;
#  4. the .deb, installed into a throw-away root (an overlay of / in a mount namespace of our
#     own, so the machine is left as it was), serves Chromium and Firefox ESR through the
#     system-wide manifests it ships, with no `install` command run.
# Needs root (apt-get, namespaces). Usage: scripts/package.sh   Leaves the packages in
# build-packages/ (NESK_PACKAGE_OUT to change it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${NESK_JOBS:-8}
out=${NESK_PACKAGE_OUT:-$root/build-packages}

scripts/install_packages.sh cmake ninja-build g++ pkg-config libboost1.81-dev libboost-json1.81-dev \
    python3 libgtest-dev libgmock-dev googletest libsystemd-dev dbus-daemon \
    dbus-bin systemd iproute2 util-linux dpkg-dev file lintian rpm zsh fish chromium firefox-esr

work=$(mktemp -d /tmp/nesk-package.XXXXXX)
chmod 755 "$work"  # some tests run the host as nobody, who must reach it
trap 'rm -rf "$work"' EXIT
step() { printf '\n== %s\n' "$*" >&2; }

# The packages allow the end-to-end extension, so that step 4 can load it.
read -r _ chromium_id < <(python3 e2e/run.py --print-extension-ids | grep '^chromium ')
read -r _ firefox_id < <(python3 e2e/run.py --print-extension-ids | grep '^firefox ')
# The copies carry no git history: the version is taken here, as a tarball's would be given.
version=$(cmake -DSOURCE="$root" -P cmake/NeskVersion.cmake)

# A copy of the working tree as it is (committed or not), without builds or git.
copy_source() {
    mkdir -p "$1"
    git ls-files -z --cached --others --exclude-standard |
        tar -c --null -T - --ignore-failed-read 2>/dev/null | tar -x -C "$1"
}

# Debian's hardening flags; the path they map is each copy's own.
configure() {
    local source=$1
    shift
    (cd "$source" && export DEB_BUILD_MAINT_OPTIONS=hardening=+all && cmake -S . -B build -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DNESK_STATIC=OFF \
        -DNESK_VERSION="$version" -DNESK_CHROMIUM_EXTENSION_IDS="$chromium_id" \
        -DNESK_FIREFOX_EXTENSION_IDS="$firefox_id" \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@" >/dev/null)
}

step "build $version in two folders"
first=$work/one/nesk-bridge
second=$work/two/elsewhere/src
copy_source "$first"
copy_source "$second"
# Debian's Firefox reads /usr/lib/mozilla only: no /usr/lib64 in the .deb.
configure "$first" -DNESK_BUILD_TESTS=ON -DNESK_FIREFOX_LIB64_MANIFEST_DIR=
configure "$second" -DNESK_BUILD_TESTS=OFF -DNESK_FIREFOX_LIB64_MANIFEST_DIR=
cmake --build "$first/build" -j "$jobs" >/dev/null
cmake --build "$second/build" -j "$jobs" >/dev/null

step "the two binaries are byte-identical"
cmp "$first/build/nesk-bridge" "$second/build/nesk-bridge"
echo "identical: $(sha256sum <"$first/build/nesk-bridge" | cut -c1-16)..." >&2

isolated() { unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"; }
step "the packaging tests of the package build"
isolated ctest --test-dir "$first/build" --no-tests=error --output-on-failure -R '^packaging\.'

# The suite's install tests expect a build without extension ids of its own, so it runs on a
# third copy: the same dynamic linking, no ids.
step "the dynamically linked build passes the test suite"
suite=$work/suite/nesk-bridge
copy_source "$suite"
(cd "$suite" && cmake -S . -B build -G Ninja -DNESK_STATIC=OFF -DNESK_BUILD_TESTS=ON \
    -DNESK_WARNINGS_AS_ERRORS=ON >/dev/null)
cmake --build "$suite/build" -j "$jobs" >/dev/null
isolated ctest --test-dir "$suite/build" --no-tests=error --output-on-failure -j "$jobs"

step "completions parse in zsh and fish"
zsh -n "$first/build/packaging/completions/_nesk-bridge"
fish --no-execute "$first/build/packaging/completions/nesk-bridge.fish"

step "the .deb, and lintian on it"
(cd "$first/build" && cpack -G DEB >/dev/null)
deb=$(echo "$first"/build/nesk-bridge_*.deb)
dpkg-deb --info "$deb" | sed -n '/Package:/,$p' >&2
dpkg-deb --contents "$deb" >&2
lintian --fail-on error --info "$deb" || { echo "lintian found errors in $deb" >&2; exit 1; }

step "the .rpm"
# For RPM-based systems: Firefox there reads /usr/lib64/mozilla, zsh its site-functions.
configure "$first" -DNESK_FIREFOX_LIB64_MANIFEST_DIR=/usr/lib64/mozilla/native-messaging-hosts \
    -DNESK_ZSH_COMPLETION_DIR=share/zsh/site-functions
(cd "$first/build" && cpack -G RPM >/dev/null)
rpm_file=$(echo "$first"/build/nesk-bridge-*.rpm)
rpm -qp --requires "$rpm_file" >&2
rpm -qlp "$rpm_file" >&2

step "end to end against the .deb installed in a throw-away root"
# The overlay's upper layer lives on a tmpfs of the namespace: all it wrote goes with it.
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
    cp "$deb" "$work/root/tmp/"
    ip link set lo up
    chroot "$work/root" sh -euc "
        dpkg -i /tmp/$(basename "$deb") >/dev/null
        ls /etc/chromium/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts >/dev/null
        NESK_BRIDGE=/usr/bin/nesk-bridge python3 \"$tree/e2e/run.py\" --system-manifests
    "
' sh "$work" "$deb" "$root" 2>&1 || { echo "end-to-end checks against the package failed" >&2; exit 1; }
if [[ $(dpkg-query -W -f='${Status}' nesk-bridge 2>/dev/null || true) != "$installed_before" ]]; then
    echo "the machine's own package database changed: the throw-away root leaked" >&2
    exit 1
fi

mkdir -p "$out"
cp "$deb" "$rpm_file" "$out/"
step "packages proven: $(cd "$out" && ls)"
