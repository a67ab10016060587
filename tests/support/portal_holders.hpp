// SPDX-License-Identifier: MIT
// The binary's holders of requests left with the user, as a test finds them, and waiting for
// what happens out of the test's hands.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace nesk::test {

// The holders of a test's bus: processes of the binary in holder mode whose session bus is
// `address` (other tests on the machine have holders of their own).
std::size_t holdersOn(const std::string& address);

// Waits (up to `limit`) until `done` holds; whether it did.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace nesk::test
