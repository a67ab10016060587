# SPDX-License-Identifier: MIT
# Shell functions the scripts share; source it (from bash): . scripts/lib.sh
# It sets nesk_root to the checkout, wherever the caller stands.

nesk_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The package names of the purposes named (scripts/packages/<purpose>.txt), one a line.
nesk_packages() {
    local purpose list
    for purpose in "$@"; do
        list=$nesk_root/scripts/packages/$purpose.txt
        if [[ ! -f $list ]]; then
            echo "no package list for '$purpose' (scripts/packages/*.txt)" >&2
            return 2
        fi
        sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list"
    done | sort -u
}

# Whether the Debian package is installed.
nesk_package_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Installs what the purposes need and is missing, with apt-get, as root or through sudo. All
# its output goes to stderr.
nesk_install() {
    local names package
    names=$(nesk_packages "$@") || return
    local missing=()
    for package in $names; do
        nesk_package_installed "$package" || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >&2
    # Other jobs on the machine may hold the package lock for a while.
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=300 "${missing[@]}" >&2
}

# The build folder of a preset of CMakePresets.json: one per preset, so no cache variable of
# one purpose carries over into another.
nesk_build_dir() {
    echo "$nesk_root/build/$1"
}

# Whether the preset's build is configured and has its binary (it may still be out of date:
# `cmake --build` brings it up to date).
nesk_built() {
    local dir
    dir=$(nesk_build_dir "$1")
    [[ -f $dir/CMakeCache.txt && -x $dir/nesk-bridge ]]
}

# Configures (when it is not) and builds the preset, its output on stderr.
nesk_build() {
    local preset=$1
    shift
    (
        cd "$nesk_root" || exit
        if [[ ! -f $(nesk_build_dir "$preset")/CMakeCache.txt || $# -gt 0 ]]; then
            cmake --preset "$preset" "$@" >&2 || exit
        fi
        cmake --build --preset "$preset" >&2
    )
}

# Whether a command can run in a private network namespace with only loopback: as root, with
# ip, where the kernel permits it. There the local server's fixed port, 127.0.0.1:6543, is ours
# alone: a running Nesk application or another run neither answers our requests nor gets them.
nesk_can_isolate() {
    [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null && unshare -n true 2>/dev/null
}

# Runs the command in such a namespace when it can be, else as it is.
nesk_isolated() {
    if nesk_can_isolate; then
        unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
    else
        "$@"
    fi
}

# A copy of the working tree as it is (committed or not), without builds or git, in $1.
nesk_copy_source() {
    mkdir -p "$1"
    (cd "$nesk_root" && git ls-files -z --cached --others --exclude-standard |
        tar -c --null -T - --ignore-failed-read 2>/dev/null) | tar -x -C "$1"
}

# This machine's apt source files, one a line, for mmdebstrap to make a clean root from.
nesk_apt_sources() {
    local list
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -s $list ]] && grep -qv '^[[:space:]]*\(#\|$\)' "$list" && echo "$list"
    done
    return 0
}

# The shell lines of the fenced block that follows the marker `<!-- documented-build: NAME`
# in the Markdown file: what a reader copies, run as it stands. Fails when there is none.
nesk_documented_block() {
    local file=$1 name=$2 block
    block=$(awk -v name="$name" '
        index($0, "<!-- documented-build: " name) == 1 {
            rest = substr($0, length("<!-- documented-build: " name) + 1)
            if (rest ~ /^( |-->)/) { found = 1; next }
        }
        found && !inside && /^```/ { inside = 1; next }
        inside && /^```/ { exit }
        inside { print }' "$file")
    if [[ -z $block ]]; then
        echo "$file has no block marked 'documented-build: $name'" >&2
        return 1
    fi
    printf '%s\n' "$block"
}
