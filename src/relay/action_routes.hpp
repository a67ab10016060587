// SPDX-License-Identifier: MIT
// The local server's route and method for each action the browser extension may send.
#pragma once

#include <optional>
#include <string_view>

namespace nesk::relay {

struct ActionRoute {
    std::string_view path;    // begins with "/"
    std::string_view method;  // "GET" or "POST"
};

// Exact lookup, letter case counting.
[[nodiscard]] std::optional<ActionRoute> routeForAction(std::string_view action);

}  // namespace nesk::relay
