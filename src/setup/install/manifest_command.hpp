// SPDX-License-Identifier: MIT
// `nesk-bridge manifest`: the host manifest on stdout, for packaging scripts.
#pragma once

#include <span>
#include <string_view>

namespace nesk::setup {

// `nesk-bridge manifest --family F [--extension-id ID]... [--host-path PATH]`: prints the host
// manifest for packaging scripts. Exit status 1 when the family has no extension id.
[[nodiscard]] int runManifestCommand(std::span<const std::string_view> args,
                                     std::string_view invokedAs, int outputFd, int errorFd);

}  // namespace nesk::setup
