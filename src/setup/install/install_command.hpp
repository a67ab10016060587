// SPDX-License-Identifier: MIT
// `nesk-bridge install` and `uninstall`: our host manifests written to and removed from the
// browsers chosen.
#pragma once

#include <span>
#include <string_view>

namespace nesk::setup {

// `nesk-bridge install [--system] [--browser NAME]... [--extension-id ID]...
// [--manifest-dir DIR --family F] [--host-path PATH] [--dry-run]`: writes our host manifest for
// every browser found (or named, or the one reading DIR), and what a sandboxed browser needs
// besides. args follow "install"; invokedAs is argv[0], which decides the path manifests name.
// Exit status 0 when at least one manifest was (or, with --dry-run, would be) written, 1 when
// none, 2 for a usage error.
int runInstallCommand(std::span<const std::string_view> args, std::string_view invokedAs,
                      int outputFd, int errorFd);

// `nesk-bridge uninstall [--system] [--browser NAME]... [--manifest-dir DIR --family F]
// [--dry-run]`: removes our manifests and wrapper scripts, and nothing else. Exit status 1 when
// one could not be removed.
int runUninstallCommand(std::span<const std::string_view> args, int outputFd, int errorFd);

// `nesk-bridge manifest --family F [--extension-id ID]... [--host-path PATH]`: prints the host
// manifest for packaging scripts. Exit status 1 when the family has no extension id.
int runManifestCommand(std::span<const std::string_view> args, std::string_view invokedAs,
                       int outputFd, int errorFd);

}  // namespace nesk::setup
