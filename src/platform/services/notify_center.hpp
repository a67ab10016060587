// SPDX-License-Identifier: MIT
// The system-wide notify center: a named notification, with no object and no user info,
// delivered at once to whoever listens. On Linux it is a D-Bus signal on the user's session bus.
// Keeps the names of the platform the logic was written for (NotifyCenter, postNotification):
// docs/design.md, "Names kept from the platform".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nesk::platform {

class NotifyCenter {
  public:
    virtual ~NotifyCenter() = default;
    // Never fails and never waits long: with no one to deliver to, nothing is sent.
    virtual void postNotification(std::string_view name) = 0;

    static NotifyCenter& systemDefault();
};

// A reverse-DNS notification name as a signal without arguments: interface = all but the last
// dot-separated part, member = the last part, path = "/" + the interface with dots as slashes.
// None when the result is not valid on D-Bus.
struct DBusSignalName {
    std::string path;
    std::string interface;
    std::string member;
};
[[nodiscard]] std::optional<DBusSignalName> dbusSignalForNotification(std::string_view name);

// What the system notify center does for a post: the signal on the session bus, then a call
// whose answer says the bus has it. True once answered; false when there is no bus, the name is
// no signal name, or no answer came within a second.
[[nodiscard]] bool postNotificationOnSessionBus(std::string_view name);

}  // namespace nesk::platform
