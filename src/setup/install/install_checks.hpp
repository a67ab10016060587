// SPDX-License-Identifier: MIT
// The checks install makes before it writes: which path the manifests name, and whose home it is.
#pragma once

#include "setup/install/install_options.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nesk::setup {

// What the manifests name: --host-path, or this binary by the path it was run by. None, said
// on `err`, when this binary cannot be found.
std::optional<std::filesystem::path> hostPathFor(const Options& options, const Scope& scope,
                                                 std::string_view invokedAs, const Printer& err);

// The refusal to print when a user install would write in a home that is not the caller's;
// none when it is the caller's (or the install is system-wide).
std::optional<std::string> foreignHomeRefusal(const Scope& scope,
                                              std::span<const std::string_view> args,
                                              std::string_view invokedAs);

}  // namespace nesk::setup
