// SPDX-License-Identifier: MIT
// Where the product sends every request: the local server's fixed loopback address, which
// stand-in servers listen on and tests name in what they expect.
#pragma once

#include <cstdint>
#include <string>

namespace nesk::test {

inline constexpr std::uint16_t kLocalServerPort = 6543;
inline const std::string kLocalServerAuthority = "127.0.0.1:" + std::to_string(kLocalServerPort);

}  // namespace nesk::test
