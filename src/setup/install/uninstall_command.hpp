// SPDX-License-Identifier: MIT
// `nesk-bridge uninstall`: our host manifests and wrappers removed, and nothing else.
#pragma once

#include <span>
#include <string_view>

namespace nesk::setup {

// `nesk-bridge uninstall [--system] [--browser NAME]... [--manifest-dir DIR --family F]
// [--dry-run]`: removes our manifests and wrapper scripts, and nothing else. Exit status 1 when
// one could not be removed.
[[nodiscard]] int runUninstallCommand(std::span<const std::string_view> args, int outputFd,
                                      int errorFd);

}  // namespace nesk::setup
