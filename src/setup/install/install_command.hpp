// SPDX-License-Identifier: MIT
// `nesk-bridge install`: our host manifests written for the browsers chosen.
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
[[nodiscard]] int runInstallCommand(std::span<const std::string_view> args,
                                    std::string_view invokedAs, int outputFd, int errorFd);

}  // namespace nesk::setup
