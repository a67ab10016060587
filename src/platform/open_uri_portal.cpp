#include "platform/open_uri_portal.hpp"

#include "platform/dbus_connection.hpp"

#include <chrono>
#include <string>

namespace nesk::platform {
namespace {

// Connecting, authenticating and the call together: the browser kills the host about two
// seconds after it has its reply, and a declined link still has to go to the opener.
constexpr auto kLimit = std::chrono::seconds(1);

}  // namespace

bool openURIWithPortal(boost::urls::url_view url) {
    auto bus =
        DBusConnection::open(sessionBusAddresses(), std::chrono::steady_clock::now() + kLimit);
    if (!bus) {
        return false;
    }
    DBusMethodCall call;
    call.destination = "org.freedesktop.portal.Desktop";
    call.path = "/org/freedesktop/portal/desktop";
    call.interface = "org.freedesktop.portal.OpenURI";
    call.member = "OpenURI";
    call.allowAutoStart = false;
    call.body.appendString("");  // no parent window
    call.body.appendString(std::string_view(url.buffer()));
    call.body.appendEmptyVariantDict();
    const auto reply = bus->awaitReply(bus->queueCall(call));
    return reply && !reply->isError;
}

}  // namespace nesk::platform
