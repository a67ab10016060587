// SPDX-License-Identifier: MIT
// HTTP straight from the benchmark to the local server: the other side of the open-port
// figures. One connection per request with "Connection: close", as the host makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nesk::bench {

// The request bytes the host's client sends for "ping".
extern const std::string kPingRequest;

// One GET /ping; the response body, or none on any failure.
std::optional<std::string> directGet(std::uint16_t port);

// `count` GETs with `window` connections in flight; the seconds they took, or none on failure.
std::optional<double> directBurst(std::uint16_t port, std::size_t count, std::size_t window);

// The body of a complete response in `bytes`, or none while it is incomplete.
std::optional<std::string> completeBody(const std::string& bytes);

}  // namespace nesk::bench
