#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The generated bash completion offers what nesk-bridge accepts, for each kind of word.
# Usage: bash_completion.sh <build>/packaging/completions/nesk-bridge
set -uo pipefail
source "$1"

failures=0
# complete WORDS... : the words as bash splits the line, the last one being completed.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _nesk_bridge
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
    local wanted=$1
    shift
    local got
    got=$(complete_line "$@")
    if [[ $got != "$wanted" ]]; then
        echo "FAIL: '$*' completes to '$got', expected '$wanted'"
        failures=$((failures + 1))
    fi
}
expect_includes() {
    local wanted=$1
    shift
    local got
    got=" $(complete_line "$@") "
    for word in $wanted; do
        if [[ $got != *" $word "* ]]; then
            echo "FAIL: '$*' completes to '$got', which lacks '$word'"
            failures=$((failures + 1))
        fi
    done
}

expect "uninstall" nesk-bridge un
expect_includes "send install uninstall doctor manifest --version --help" nesk-bridge ""
expect "--browser" nesk-bridge install --br
expect "--dry-run" nesk-bridge uninstall --d
expect "--family --json --manifest-dir" nesk-bridge doctor ""
expect "--extension-id" nesk-bridge manifest --ex
# A browser outside the catalog: install, uninstall and doctor take its folder; manifest does not.
expect "--manifest-dir" nesk-bridge install --man
expect "--family" nesk-bridge uninstall --fa
expect "" nesk-bridge manifest --man
expect "firefox firefox-flatpak firefox-snap" nesk-bridge install --browser fire
expect "chrome chrome-beta chrome-dev chrome-dev-flatpak chrome-flatpak chromium chromium-flatpak chromium-snap" \
    nesk-bridge install --browser chr
# A bare name is offered even for a browser known only as a Flatpak.
expect "ungoogled-chromium ungoogled-chromium-flatpak" nesk-bridge install --browser ung
# "--browser=goo" reaches the function as "--browser" "=" "goo".
expect "google-chrome" nesk-bridge install --browser = goo
expect_includes "chromium librewolf-flatpak waterfox microsoft-edge" nesk-bridge uninstall --browser =
expect_includes "cromite thorium helium zen floorp floorp-flatpak" nesk-bridge install --browser ""
expect "chromium firefox" nesk-bridge manifest --family ""
expect "firefox" nesk-bridge install --family f
expect "chromium firefox" nesk-bridge doctor --family = ""
# --manifest-dir offers folders only, --host-path files too.
folders=$(mktemp -d)
trap 'rm -rf "$folders"' EXIT
mkdir "$folders/NativeMessagingHosts"
touch "$folders/notes.txt"
expect "$folders/NativeMessagingHosts" nesk-bridge install --manifest-dir "$folders/"
expect "$folders/NativeMessagingHosts $folders/notes.txt" nesk-bridge install --host-path "$folders/"
expect "" nesk-bridge install --extension-id ""
expect "" nesk-bridge send ""

if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "bash completion: all cases pass"
