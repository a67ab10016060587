#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the project needs from Debian's archive (only what is missing), then configures
# and builds. Usage: scripts/setup.sh [run|test|bench] [--preset NAME] [cmake options...]
# With --preset the build directory and settings are the preset's (CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")/.."

purpose=${1:-run}
shift || true

# Boost.URL comes from libboost1.81-dev's headers: it is compiled with the product.
packages=(cmake ninja-build g++ pkg-config libboost1.81-dev libboost-json1.81-dev
          libutf8proc-dev python3)
case "$purpose" in
    # libsystemd only for the tests' own bus peers (a signal watcher, a stand-in portal);
    # systemd for a journal daemon of the tests' own, which the log is written to; xdg-utils
    # for doctor's look at who takes nesk: links; flatpak (with bwrap and its bus proxy) for a
    # real sandbox that the host runs in.
    test) packages+=(libgtest-dev libgmock-dev googletest libsystemd-dev dbus-daemon python3
                     iproute2 util-linux clang libclang-rt-14-dev systemd xdg-utils flatpak) ;;
    bench) packages+=(gcc iproute2 util-linux libgtest-dev libgmock-dev googletest libsystemd-dev) ;;
esac

scripts/install_packages.sh "${packages[@]}"

if [[ ${1:-} == --preset ]]; then
    preset=$2
    shift 2
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
    exit
fi
build_dir=${NESK_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir"
