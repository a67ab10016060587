// SPDX-License-Identifier: MIT
// Where a D-Bus bus is (address lists and the session bus's one lookup rule) and which names the
// bus accepts for interfaces, members and object paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nesk::platform {

struct DBusSocketAddress {
    std::string name;  // a file path, or the name of an abstract socket
    bool abstract = false;

    bool operator==(const DBusSocketAddress&) const = default;
};

// The unix:path= and unix:abstract= entries of a ';'-separated address list, in order; other
// transports and entries that do not parse are left out.
std::vector<DBusSocketAddress> parseDBusAddresses(std::string_view addresses);

// The session bus as everything here finds it, and what it was found by, for people.
struct SessionBusLocation {
    enum class Source {
        environment,    // DBUS_SESSION_BUS_ADDRESS; `text` is its value
        runtimeSocket,  // a socket path by the XDG rule; `text` is that path
    };
    Source source;
    std::string text;
    std::vector<DBusSocketAddress> addresses;
};

// DBUS_SESSION_BUS_ADDRESS when set and not empty; else $XDG_RUNTIME_DIR/bus when that variable
// is an absolute path; else /run/user/<uid>/bus, where logind puts it when nobody said.
SessionBusLocation sessionBusLocation();
// The addresses of sessionBusLocation(), to try in order.
std::vector<DBusSocketAddress> sessionBusAddresses();

[[nodiscard]] bool isValidDBusInterfaceName(std::string_view name);
[[nodiscard]] bool isValidDBusMemberName(std::string_view name);
[[nodiscard]] bool isValidDBusObjectPath(std::string_view path);

}  // namespace nesk::platform
