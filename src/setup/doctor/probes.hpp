// SPDX-License-Identifier: MIT
// Doctor's probes: each tries one thing the product depends on, the way the product does it.
#pragma once

#include "platform/bus/dbus_address.hpp"
#include "platform/net/http_client.hpp"
#include "relay/action_routes.hpp"
#include "setup/catalog/problem.hpp"
#include "setup/doctor/doctor_check.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nesk::setup {

// Starts `target` with `args` as a browser would (in its own folder, on pipes), sends one ping
// frame and waits for one reply frame.
Problem probeNativeHost(const std::filesystem::path& target, const std::vector<std::string>& args);

struct PingOutcome {
    std::optional<std::string> body;
    std::optional<platform::HttpResponse> response;
    std::optional<platform::TransportError> error;
};

// GET of the ping route on the local server, by the product's address and route table; none
// when the request never completes.
[[nodiscard]] std::optional<PingOutcome> pingLocalServer();
// Where pingLocalServer asks, for people: "127.0.0.1:6543", and its port alone.
std::string localServerAuthority();
std::string localServerPort();
// The route and method pingLocalServer asks: "GET /ping".
relay::ActionRoute pingRoute();

// Connects to a bus and asks the bus itself for its id: a socket that accepts but is not a bus
// fails here too.
Problem probeBus(const std::vector<platform::DBusSocketAddress>& addresses);

}  // namespace nesk::setup
