#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The reference browser extension as Debian packages of its own, beside the host's: unpacked
# where Debian's browsers load system-wide extensions from, one package per browser.
#   webext-nesk-bridge-chromium  /usr/share/chromium/extensions/nesk-bridge/
#   webext-nesk-bridge-firefox   /usr/share/mozilla/extensions/{ec8030f7-...}/<gecko id>/
# Both depend on nesk-bridge, the host the extension speaks to.
# Usage: make_debs.sh BUILD_DIR OUT_DIR   (a configured build: its extension component and
# maintainer are used)
set -euo pipefail
build=$1 out=$2
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
maintainer=$(sed -n 's/^NESK_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
homepage=$(sed -n 's/^NESK_HOMEPAGE:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

DESTDIR=$work/stage cmake --install "$build" --component extension >/dev/null
files=$(find "$work/stage" -name manifest.json -path '*/extension/*' -printf '%h\n' -quit)
[[ -n $files ]] || { echo "make_debs.sh: the build installs no extension component" >&2; exit 1; }
version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$files/manifest.json")
gecko=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["browser_specific_settings"]["gecko"]["id"])' "$files/manifest.json")
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo 1767225600)}
date=$(date -u -R -d "@$epoch")

# package, folder under /, browsers it enhances
make_deb() {
    local package=$1 folder=$2 enhances=$3 browser=$4
    local root=$work/$package
    mkdir -p "$root/DEBIAN" "$root$folder" "$root/usr/share/doc/$package"
    cp -R "$files/." "$root$folder/"
    cp "$source/packaging/copyright" "$root/usr/share/doc/$package/copyright"
    printf '%s (%s) unstable; urgency=medium\n\n  * Release %s of the Nesk browser extension.\n\n -- %s  %s\n' \
        "$package" "$version" "$version" "$maintainer" "$date" | gzip -9 -n >"$root/usr/share/doc/$package/changelog.gz"
    find "$root" -path "$root/DEBIAN" -prune -o -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
    local size
    size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
    cat >"$root/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $size
Depends: nesk-bridge
Enhances: $enhances
Section: web
Priority: optional
Homepage: $homepage
Description: Nesk download manager's extension for $browser
 The browser extension of the Nesk download manager: it hands the browser's
 downloads to the Nesk application through its native-messaging host,
 nesk-bridge, and gives them back to the browser when Nesk cannot take them.
 This package installs it system-wide, unpacked, for $browser.
CONTROL
    (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum >DEBIAN/md5sums)
    find "$root" -exec touch -h -d "@$epoch" {} +
    dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${package}_${version}_all.deb" >/dev/null
    echo "$out/${package}_${version}_all.deb"
}

mkdir -p "$out"
make_deb webext-nesk-bridge-chromium /usr/share/chromium/extensions/nesk-bridge chromium Chromium
make_deb webext-nesk-bridge-firefox \
    "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/$gecko" \
    "firefox-esr, firefox" Firefox
