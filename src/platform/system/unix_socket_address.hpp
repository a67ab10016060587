// SPDX-License-Identifier: MIT
// The address of a Unix socket by its path or abstract name, for the log sinks and the bus.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace nesk::platform {

struct UnixSocketAddress {
    sockaddr_un address;
    socklen_t length;  // what connect(2) and sendmsg(2) are told
};

// The address of the socket at the path `name`, or of the abstract socket `name` (which starts
// after a NUL); none when it does not fit (the kernel's limit is 107 bytes either way).
[[nodiscard]] inline std::optional<UnixSocketAddress> unixSocketAddress(std::string_view name,
                                                                        bool abstract) {
    UnixSocketAddress found{};
    found.address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (name.size() > sizeof(found.address.sun_path) - offset - 1) {
        return std::nullopt;
    }
    std::memcpy(found.address.sun_path + offset, name.data(), name.size());
    // A path ends with its NUL; an abstract name is as long as it is.
    found.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                          (abstract ? 0 : 1));
    return found;
}

// The path's address in `address`; false when it does not fit.
[[nodiscard]] inline bool unixSocketAddress(std::string_view path, sockaddr_un& address) {
    const auto found = unixSocketAddress(path, false);
    if (!found) {
        return false;
    }
    address = found->address;
    return true;
}

}  // namespace nesk::platform
