// SPDX-License-Identifier: MIT
// Who owns the other end of a loopback TCP connection. Anything sent to a local port may carry
// cookies, so a server run by another user must not receive it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>
#include <optional>

namespace nesk::platform {

// The user owning the socket that accepted our connection, asked of the kernel by the
// connection's four addresses; none when the kernel does not say.
[[nodiscard]] std::optional<uid_t> loopbackPeerOwner(const boost::asio::ip::tcp::endpoint& local,
                                                     const boost::asio::ip::tcp::endpoint& remote);

}  // namespace nesk::platform
