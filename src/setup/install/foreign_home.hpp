// SPDX-License-Identifier: MIT
// A user install refuses a home that is not the caller's (root's sudo, say), with the command
// that installs as its owner.
#pragma once

#include "setup/catalog/problem.hpp"
#include "setup/install/install_options.hpp"

#include <span>
#include <string_view>

namespace nesk::setup {

// The refusal to print when a user install would write in a home that is not the caller's;
// none when it is the caller's (or the install is system-wide).
Problem foreignHomeRefusal(const Scope& scope, std::span<const std::string_view> args,
                           std::string_view invokedAs);

}  // namespace nesk::setup
