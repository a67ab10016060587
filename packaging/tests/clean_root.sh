#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The .deb in a clean Debian root, as mmdebstrap hands it to a customize hook: apt installs it
# with its dependencies; the binary runs; every manifest is in place, the /etc/opt ones as links
# to the package's copies; install --system and uninstall --system leave them alone; a
# reinstall keeps them; remove takes away all but the conffiles;
# purge and autoremove leave the root exactly as it was before.
# Usage: clean_root.sh ROOT DEB
set -euo pipefail
root=$1 deb=$2
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
in_root() { chroot "$root" "$@"; }
# Every path in the root, with type, mode and link target, less the package manager's own state.
snapshot() {
    in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
        -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \
        -o -path /etc/ld.so.cache \) -prune -o -printf '%y %m %p %l\n' | sort
}

cp "$deb" "$root/tmp/package.deb"
before=$(snapshot)
export DEBIAN_FRONTEND=noninteractive
in_root apt-get install -y -qq --no-install-recommends /tmp/package.deb >/dev/null

package=$(dpkg-deb -f "$deb" Package)
in_root "$package" --version >/dev/null || fail "the installed binary does not run"
grep -q '^/etc/opt' <<<"$(in_root dpkg -L "$package")" && fail "the package owns files under /etc/opt"
mapfile -t manifests < <(in_root cat "/usr/share/$package/packaged-manifests")
((${#manifests[@]})) || fail "the package lists no manifest of its own"
for manifest in "${manifests[@]}"; do
    in_root test -f "$manifest" || fail "$manifest is missing after install"
    if [[ $manifest == /etc/opt/* ]]; then
        in_root test -L "$manifest" || fail "$manifest is not a link to the package's copy"
    fi
    grep -q '"path": "/usr/bin/'"$package"'"' <<<"$(in_root cat "$manifest")" ||
        fail "$manifest does not name /usr/bin/$package"
done

# The host's own system-wide commands leave the package's manifests to the package manager.
refusal=$(in_root "$package" install --system --browser chromium --browser firefox 2>&1) &&
    fail "install --system wrote manifests beside the package's own"
grep -q "package provides the system-wide manifests" <<<"$refusal" ||
    fail "install --system did not say why it refused: $refusal"
in_root "$package" uninstall --system >/dev/null || fail "uninstall --system failed"
for manifest in "${manifests[@]}"; do
    in_root test -f "$manifest" || fail "uninstall --system removed the package's $manifest"
done

in_root apt-get install -y -qq --reinstall /tmp/package.deb >/dev/null
for manifest in "${manifests[@]}"; do
    in_root test -f "$manifest" || fail "$manifest is missing after a reinstall"
done

in_root apt-get remove -y -qq "$package" >/dev/null
in_root test -e "/usr/bin/$package" && fail "remove left the binary"
for manifest in "${manifests[@]}"; do
    if [[ $manifest == /etc/opt/* ]]; then
        in_root test -L "$manifest" && fail "remove left the link $manifest"
    fi
done
in_root test -d /etc/opt || fail "remove took /etc/opt away"

in_root apt-get purge -y -qq "$package" >/dev/null
in_root apt-get autoremove --purge -y -qq >/dev/null
in_root test -d /etc/opt || fail "purge took /etc/opt away"
left=$(diff <(echo "$before") <(snapshot) || true)
[[ -z $left ]] || fail "purge and autoremove left the root changed:"$'\n'"$left"

if ((failures)); then
    echo "clean root: $failures failure(s)" >&2
    exit 1
fi
echo "clean root: installed, ran, reinstalled, removed and purged with nothing left behind" >&2
