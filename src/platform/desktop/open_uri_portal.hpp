// SPDX-License-Identifier: MIT
// The desktop portal's OpenURI: how a link leaves an application sandbox, asked of the service
// on the user's session bus, with the request's own answer awaited.
#pragma once

#include "platform/bus/dbus_connection.hpp"
#include "platform/system/xdg_dirs.hpp"  // insideAppSandbox, insideFlatpakSandbox

#include <boost/url/url_view.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace nesk::platform {

enum class PortalOutcome {
    opened,               // Response 0: the handler was launched, or the user chose one
    cancelled,            // Response 1: the user dismissed the chooser
    failed,               // Response 2: ended otherwise (nothing it sees takes the link, or
                          // the chooser was closed)
    withTheUser,          // accepted, with no Response in time: a chooser waits for the user
    waitsBehindAChooser,  // another link of ours is with the user; this one waits behind it
    noSessionBus,         // no session bus answered
    notRunning,           // nothing owns the portal's name (it is not started on demand)
    noOpenURI,            // the portal runs without OpenURI: it has no backend for it
    refused,              // any other error answer
    noAnswer,             // the call was not answered in time
};

// Why a link was not opened, for the log; empty for the outcomes that open or keep it.
std::string_view portalOutcomeCause(PortalOutcome outcome);

// Connecting, the call and its Response together: the browser kills the host about two seconds
// after it has its reply.
inline constexpr std::chrono::seconds kPortalLimit{1};

// Asks OpenURI with a handle_token of ours, subscribed beforehand to the Response of the request
// it names, and waits for that Response within kPortalLimit. The portal is not started on
// demand: one still starting when the wait ends could open the link after another route has.
// One request of the process at most is left with the user: its bus connection goes to a
// holder (portal_holder.hpp), which outlives the host, and the links that come while it waits
// are handed to the holder, which opens them once the user has chosen an application.
[[nodiscard]] PortalOutcome openURIWithPortal(boost::urls::url_view url);

// The call itself on a connection whose unique name is known, bounded by the connection's
// deadline. `handle` is set to the request's object path once the portal has accepted it.
[[nodiscard]] PortalOutcome askOpenURI(DBusConnection& bus, std::string_view uniqueName,
                                       std::string_view uri, std::string& handle);

// Whether a message is the Response of the request at `handle`, and its code.
[[nodiscard]] std::optional<std::uint32_t> responseCode(const DBusIncomingMessage& message,
                                                        std::string_view handle);

// Asks the portal to close the request at `handle` (and its chooser), without an answer.
void closePortalRequest(DBusConnection& bus, std::string_view handle);

}  // namespace nesk::platform
