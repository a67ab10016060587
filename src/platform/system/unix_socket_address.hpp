// SPDX-License-Identifier: MIT
// The address of a Unix socket by its path, for the log sinks that send to one.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string_view>

namespace nesk::platform {

// False when the path does not fit a socket address (the kernel's limit is 107 bytes).
inline bool unixSocketAddress(std::string_view path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

}  // namespace nesk::platform
