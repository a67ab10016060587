// SPDX-License-Identifier: MIT
// The table of actions and the route and method each one is sent to.
#include "relay/action_routes.hpp"

#include <array>
#include <utility>

namespace nesk::relay {
namespace {

constexpr std::array<std::pair<std::string_view, ActionRoute>, 11> kActionTable{{
    {"ping", {"/ping", "GET"}},
    {"download", {"/download", "POST"}},
    {"sendURL", {"/download", "POST"}},
    {"batch", {"/batch", "POST"}},
    {"stream", {"/stream", "POST"}},
    {"clearStreams", {"/streams/clear", "POST"}},
    {"grab", {"/grab", "POST"}},
    {"refreshLink", {"/download/refresh", "POST"}},
    {"checkYtdlp", {"/ytdlp/check", "GET"}},
    {"checkYTDLP", {"/ytdlp/check", "GET"}},
    {"status", {"/status", "GET"}},
}};

}  // namespace

std::optional<ActionRoute> routeForAction(std::string_view action) {
    for (const auto& [name, route] : kActionTable) {
        if (name == action) {
            return route;
        }
    }
    return std::nullopt;
}

}  // namespace nesk::relay
