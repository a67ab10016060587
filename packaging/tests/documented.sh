#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the binary says it takes is what the man page and the completions cover: every command of
# --help and each command's options, its environment variables and exit statuses, and every
# --browser name; and the man page renders without a warning.
# Usage: documented.sh BINARY MAN_PAGE COMPLETIONS_DIR    (exit 77: groff is missing)
set -uo pipefail
binary=$1 page=$2 completions=$3
command -v groff >/dev/null || { echo "groff is not installed"; exit 77; }

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

help=$("$binary" --help) || { echo "FAIL: $binary --help failed"; exit 1; }
# The listing of --browser names comes with a usage error's exit status, whatever it is.
known=$("$binary" install --system --browser x 2>&1 | sed -n 's/^known: //p')
[[ -n $known ]] || fail "install --browser x listed no browser names"

# --- the man page renders cleanly ------------------------------------------------------------
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[[ -z $warnings ]] && for width in 70 120; do
    warnings+=$(groff -man -Tutf8 -ww -z -rLL=${width}n "$page" 2>&1)
done
[[ -z $warnings ]] || fail "groff warns about $page: $warnings"
if command -v mandoc >/dev/null; then
    lint=$(mandoc -Tlint -W warning "$page" 2>&1) || fail "mandoc -Tlint: $lint"
fi

# One line per paragraph, so each tag starts a line of its own, indented by 7.
manual=$(groff -man -Tascii -P-cbou -rLL=250n "$page" 2>/dev/null)
section() { awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$manual"; }
has_tag() { grep -qE "^ {7}$2( |,|\$)" <<<"$(section "$1")"; }

# --- what --help lists -----------------------------------------------------------------------
# The usage lines of each command, continuation lines included.
usage_of() {
    awk -v command="$1" '
        /^Usage:/ { usage = 1; next }
        /^$/ { usage = 0 }
        usage && /^  nesk-bridge / { current = $2 }
        usage && current == command' <<<"$help"
}
commands=$(awk '/^Usage:/ { usage = 1; next } /^$/ { usage = 0 }
                usage && /^  nesk-bridge [a-z]/ { print $2 }' <<<"$help")
[[ -n $commands ]] || fail "--help lists no command"
variables=$(awk '/^Environment:/ { inside = 1; next } /^$/ { inside = 0 }
                 inside && /^  [A-Z]/ { sub(/   .*/, ""); print }' <<<"$help" |
    grep -oE '[A-Z][A-Z0-9_]+')
[[ -n $variables ]] || fail "--help lists no environment variable"
statuses=$(awk '/^Exit status:/ { inside = 1; next } /^$/ { inside = 0 }
                inside { print $1 }' <<<"$help")
[[ -n $statuses ]] || fail "--help lists no exit status"

# --- the man page ----------------------------------------------------------------------------
synopsis=$(section SYNOPSIS)
for command in $commands; do
    has_tag COMMANDS "$command" || fail "the man page's COMMANDS lack $command"
    line=$(grep -E "^ {7}nesk-bridge $command( |\$)" <<<"$synopsis")
    [[ -n $line ]] || fail "the man page's SYNOPSIS lacks $command"
    for option in $(usage_of "$command" | grep -oE -- '--[a-z-]+' | sort -u); do
        [[ " $line " == *" [$option"* || " $line " == *" $option "* ]] ||
            fail "the man page's SYNOPSIS of $command lacks $option"
    done
done
for option in $(grep -oE -- '--[a-z-]+' <<<"$help" | sort -u); do
    has_tag OPTIONS "$option" || has_tag COMMANDS "$option" ||
        fail "the man page's OPTIONS lack $option"
done
for variable in $variables; do
    has_tag ENVIRONMENT "$variable" || fail "the man page's ENVIRONMENT lacks $variable"
done
for status in $statuses; do
    has_tag "EXIT STATUS" "$status" || fail "the man page's EXIT STATUS lacks $status"
done
browsers=$(section BROWSERS)
# "chromium, chromium-flatpak, ... (and google-chrome, ...)": each browser's bare name.
for bare in $(tr -d '(),' <<<"$known" | tr ' ' '\n' | sed -E 's/-(flatpak|snap)$//' | sort -u); do
    [[ $bare == and ]] && continue
    grep -qE "^ {7}$bare( |\$)|\(also $bare\)" <<<"$browsers" ||
        fail "the man page's BROWSERS lack $bare"
done

# --- the completions -------------------------------------------------------------------------
source "$completions/nesk-bridge"
bash_offers() {
    COMP_WORDS=(nesk-bridge "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _nesk_bridge
    echo " ${COMPREPLY[*]} "
}
fish_home=$(mktemp -d)
trap 'rm -rf "$fish_home"' EXIT
fish_offers() {
    echo " $(HOME=$fish_home XDG_CONFIG_HOME=$fish_home fish --no-config -c "source $(printf %q "$completions/nesk-bridge.fish")
        complete -C $(printf %q "nesk-bridge $*")" | cut -f1 | tr '\n' ' ') "
}
zsh=$(<"$completions/_nesk-bridge")
top_bash=$(bash_offers "")
command -v fish >/dev/null && top_fish=$(fish_offers "")
for command in $commands; do
    [[ $top_bash == *" $command "* ]] || fail "bash does not offer $command"
    [[ $zsh == *"'$command:"* ]] || fail "zsh does not offer $command"
    [[ -z ${top_fish:-} || $top_fish == *" $command "* ]] || fail "fish does not offer $command"
    options=$(usage_of "$command" | grep -oE -- '--[a-z-]+' | sort -u)
    [[ -n $options ]] || continue
    in_bash=$(bash_offers "$command" "")
    command -v fish >/dev/null && in_fish=$(fish_offers "$command" --)
    for option in $options; do
        [[ $in_bash == *" $option "* ]] || fail "bash does not offer $option after $command"
        [[ $zsh == *"'$option["* || $zsh == *"'$option="* || $zsh == *"*$option="* ]] ||
            fail "zsh does not offer $option after $command"
        [[ -z ${in_fish:-} || $in_fish == *" $option "* ]] ||
            fail "fish does not offer $option after $command"
    done
done

if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "man page and completions cover: $(echo $commands), their options, $(echo $variables)"
