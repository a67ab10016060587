// SPDX-License-Identifier: MIT
// OpenURI and its Request: the handle_token, the Response subscription and the wait for it.
#include "platform/desktop/open_uri_portal.hpp"

#include "platform/desktop/opener_launcher.hpp"
#include "platform/desktop/portal_holder.hpp"
#include "platform/system/xdg_dirs.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace nesk::platform {
namespace {

constexpr std::string_view kRequestInterface = "org.freedesktop.portal.Request";
// Requests left with the user whose connections are kept in the process when no holder could
// start; an older one beyond this is let go.
constexpr std::size_t kMostRequestsKept = 16;

// A token of our own per request: [A-Za-z0-9_], as an object-path element must be.
std::string nextToken() {
    static std::atomic<unsigned> counter{0};
    return "nesk_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// /org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER being our unique name without
// its ':' and with every '.' as '_'.
std::string requestPath(std::string_view uniqueName, std::string_view token) {
    std::string sender(uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(token);
}

void queueResponseMatch(DBusConnection& bus, std::string_view path) {
    DBusMethodCall addMatch = busDriverCall("AddMatch");
    addMatch.body.appendString("type='signal',interface='" + std::string(kRequestInterface) +
                               "',member='Response',path='" + std::string(path) + "'");
    bus.queueCall(addMatch);
}

// What an error answer to OpenURI says about the portal.
PortalOutcome outcomeOfError(std::string_view name) {
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        return PortalOutcome::notRunning;
    }
    // The portal exports OpenURI only when a backend implements the chooser it needs.
    if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownObject") {
        return PortalOutcome::noOpenURI;
    }
    return PortalOutcome::refused;
}

// Keeps the connection of a request the user still has to answer, so the portal does not close
// it, where no holder could start: in the process's own list, never destroyed.
void keepInTheProcess(DBusConnection bus) {
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::deque<DBusConnection>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(bus));
    if (kept->size() > kMostRequestsKept) {
        kept->pop_front();
    }
}

}  // namespace

std::string_view portalOutcomeCause(PortalOutcome outcome) {
    switch (outcome) {
        case PortalOutcome::opened:
        case PortalOutcome::withTheUser:
        case PortalOutcome::waitsBehindAChooser:
            return {};
        case PortalOutcome::cancelled:
            return "the user cancelled the desktop portal's chooser";
        case PortalOutcome::failed:
            return "the desktop portal ended the request without opening it (no application it "
                   "can see takes the link, or its chooser was closed)";
        case PortalOutcome::noSessionBus:
            return "no session bus answered, so the desktop portal cannot be asked";
        case PortalOutcome::notRunning:
            return "the desktop portal is not running";
        case PortalOutcome::noOpenURI:
            return "the desktop portal has no OpenURI (no backend for it is installed)";
        case PortalOutcome::refused:
            return "the desktop portal refused the request";
        case PortalOutcome::noAnswer:
            return "the desktop portal did not answer in time";
    }
    return {};
}

std::optional<std::uint32_t> responseCode(const DBusIncomingMessage& message,
                                          std::string_view handle) {
    if (message.type != DBusMessageType::signal || message.interface != kRequestInterface ||
        message.member != "Response" || message.path != handle) {
        return std::nullopt;
    }
    // A Response without its code is no success.
    return firstUint32Argument(message).value_or(2);
}

void closePortalRequest(DBusConnection& bus, std::string_view handle) {
    DBusMethodCall close;
    close.destination = "org.freedesktop.portal.Desktop";
    close.path = std::string(handle);
    close.interface = std::string(kRequestInterface);
    close.member = "Close";
    close.allowAutoStart = false;
    // Only that it was sent matters: the holder ends either way.
    static_cast<void>(bus.awaitReply(bus.queueCall(close)));
}

PortalOutcome askOpenURI(DBusConnection& bus, std::string_view uniqueName, std::string_view uri,
                         std::string& handle) {
    const std::string token = nextToken();
    handle = requestPath(uniqueName, token);
    // Subscribed before the call, so a Response sent at once is not missed.
    queueResponseMatch(bus, handle);

    DBusMethodCall call;
    call.destination = "org.freedesktop.portal.Desktop";
    call.path = "/org/freedesktop/portal/desktop";
    call.interface = "org.freedesktop.portal.OpenURI";
    call.member = "OpenURI";
    call.allowAutoStart = false;
    call.body.appendString("");  // no parent window
    call.body.appendString(uri);
    call.body.appendStringVariantDict({{"handle_token", token}});
    const std::uint32_t serial = bus.queueCall(call);

    bool accepted = false;
    while (const auto message = bus.receive()) {
        const bool answer = message->type == DBusMessageType::methodReturn ||
                            message->type == DBusMessageType::error;
        if (answer && message->replySerial == serial) {
            if (message->type == DBusMessageType::error) {
                return outcomeOfError(message->errorName);
            }
            accepted = true;
            // A portal older than handle_token names a path of its own.
            if (const auto returned = firstStringArgument(*message);
                returned && *returned != handle) {
                handle = *returned;
                queueResponseMatch(bus, handle);
            }
            continue;
        }
        if (const auto code = responseCode(*message, handle)) {
            return *code == 0   ? PortalOutcome::opened
                   : *code == 1 ? PortalOutcome::cancelled
                                : PortalOutcome::failed;
        }
    }
    return accepted ? PortalOutcome::withTheUser : PortalOutcome::noAnswer;
}

PortalOutcome openURIWithPortal(boost::urls::url_view url) {
    // One request at a time: a link that comes while another is with the user waits behind it.
    static auto* const oneAtATime = new std::mutex;
    std::lock_guard lock(*oneAtATime);
    if (offerToPortalHolder(url.buffer()) == HolderOffer::taken) {
        return PortalOutcome::waitsBehindAChooser;
    }
    auto bus = DBusConnection::open(sessionBusAddresses(),
                                    std::chrono::steady_clock::now() + kPortalLimit);
    if (!bus) {
        return PortalOutcome::noSessionBus;
    }
    // Nothing else is sent before Hello is answered: a sandbox's bus proxy renumbers what
    // follows only once it has seen that answer.
    const auto name = bus->uniqueName();
    if (!name) {
        return PortalOutcome::noSessionBus;
    }
    std::string handle;
    const PortalOutcome outcome = askOpenURI(*bus, *name, url.buffer(), handle);
    if (outcome == PortalOutcome::withTheUser && !startPortalHolder(*bus, *name, handle)) {
        openerLog().error(
            "No holder could be started for the link left with the user: this "
            "process keeps its request while it lives");
        keepInTheProcess(std::move(*bus));
    }
    return outcome;
}

}  // namespace nesk::platform
