// SPDX-License-Identifier: MIT
// Who owns the other end of a loopback TCP connection. Anything sent to a local port may carry
// cookies, so a server run by another user must not receive it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>
#include <optional>

namespace nesk::platform {

// What the kernel said of the socket that accepted our connection.
struct LoopbackPeer {
    // Its owner, when the kernel named one.
    std::optional<uid_t> owner;
    // The kernel has no socket diagnostics at all (built without them): nobody can be told,
    // so the question is moot. Anything else that leaves the owner unknown (no descriptor for
    // the query, no answer, an error) is not this, and callers refuse.
    bool queryUnsupported = false;
};

// Asks the kernel by the connection's four addresses.
[[nodiscard]] LoopbackPeer loopbackPeerOwner(const boost::asio::ip::tcp::endpoint& local,
                                             const boost::asio::ip::tcp::endpoint& remote);

}  // namespace nesk::platform
