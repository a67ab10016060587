// SPDX-License-Identifier: MIT
// The binary's holders of requests left with the user, as a test finds them, the sandboxed
// host that leaves them, and waiting for what happens out of the test's hands.
#pragma once

#include "support/bridge_process.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nesk::test {

// The holders of a test's bus: processes of the binary in holder mode whose session bus is
// `address` (other tests on the machine have holders of their own).
std::size_t holdersOn(const std::string& address);

// Waits (up to `limit`) until `done` holds; whether it did.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(10));

// A download of each of `urls` on one port of a host a confined browser started (its links go
// to the portal on `busAddress`), each answered "queued"; then the port closes and the host's
// exit is awaited. The host is kept in `host`: its holder writes on the host's stderr.
void downloadOnOnePortOfASandboxedHost(std::optional<BridgeProcess>& host,
                                       const std::filesystem::path& dataHome,
                                       const std::string& busAddress,
                                       const std::vector<std::string>& urls);

}  // namespace nesk::test
