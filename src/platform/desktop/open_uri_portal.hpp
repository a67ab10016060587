// SPDX-License-Identifier: MIT
// The desktop portal's OpenURI: how a link leaves an application sandbox, asked of the service
// on the user's session bus, with the request's own answer awaited.
#pragma once

#include <boost/url/url_view.hpp>

#include <chrono>

namespace nesk::platform {

enum class PortalOutcome {
    opened,       // Response 0: the handler was launched, or the user chose one
    declined,     // Response 1 (the user dismissed the chooser) or 2 (it could not be opened)
    withTheUser,  // accepted, with no Response in time: a chooser waits for the user
    unreachable,  // no session bus, no portal on it, an error answer, or no answer in time
};

// Connecting, the call and its Response together: the browser kills the host about two seconds
// after it has its reply, and a link the portal could not take still has to go elsewhere.
inline constexpr std::chrono::seconds kPortalLimit{1};

// Asks OpenURI with a handle_token of ours, subscribed beforehand to the Response of the request
// it names, and waits for that Response within kPortalLimit. The portal is not started on
// demand: one still starting when the wait ends could open the link after another route has.
// A request left with the user keeps its bus connection open beyond the host's life, for up to
// ten minutes or until the portal's Response: the portal closes a request, and its chooser,
// when the caller leaves the bus.
[[nodiscard]] PortalOutcome openURIWithPortal(boost::urls::url_view url);

}  // namespace nesk::platform
