// `nesk-bridge install` and `uninstall`: our host manifests written to and removed from the
// browsers chosen.
#pragma once

#include <span>
#include <string_view>

namespace nesk::setup {

// `nesk-bridge install [--system] [--browser NAME]... [--extension-id ID]... [--dry-run]`:
// writes our host manifest for every browser found (or named), and what a sandboxed browser
// needs besides. args follow "install". Exit status 0 when at least one manifest was (or, with
// --dry-run, would be) written, 1 when none, 2 for a usage error.
int runInstallCommand(std::span<const std::string_view> args, int outputFd, int errorFd);

// `nesk-bridge uninstall [--system] [--browser NAME]... [--dry-run]`: removes our manifests and
// wrapper scripts, and nothing else. Exit status 1 when one could not be removed.
int runUninstallCommand(std::span<const std::string_view> args, int outputFd, int errorFd);

}  // namespace nesk::setup
