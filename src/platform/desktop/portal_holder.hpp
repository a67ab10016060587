// SPDX-License-Identifier: MIT
// The holder of a portal request left with the user. The portal closes a request, and its
// chooser, when the caller leaves the bus, and a browser ends the host a moment after its
// reply: so the host starts itself again in a hidden mode that holds the connection until that
// request's Response (or its bound), opens the links that waited behind it once the user has
// chosen an application, and logs how each ended. It needs nothing from the sandbox's runtime.
#pragma once

#include "platform/bus/dbus_connection.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nesk::platform {

// The first argument that starts the binary as a holder.
inline constexpr std::string_view kPortalHolderFlag = "--hold-portal-request";

// How long a request left with the user is held; then its chooser is closed.
inline constexpr std::chrono::minutes kPortalRequestHeldFor{10};

// The host's side: its one holder, started for the request at `handle`, taking the bus
// connection. False when no holder could start (the connection is then the caller's still).
[[nodiscard]] bool startPortalHolder(DBusConnection& bus, std::string_view uniqueName,
                                     std::string_view handle);

enum class HolderOffer {
    none,   // no holder is waiting for the user
    taken,  // the holder has the link and opens it once the user has chosen
};
// Hands a link to the holder while its request is with the user. `none` once it has ended (or
// is ending), and the caller asks the portal itself.
HolderOffer offerToPortalHolder(std::string_view uri);

// The holder's side: what main runs for kPortalHolderFlag, with the bus connection on fd 3 and
// the host's control socket on fd 4. `args` are those after the flag. The exit status.
[[nodiscard]] int runPortalHolder(std::span<const std::string_view> args);

}  // namespace nesk::platform
