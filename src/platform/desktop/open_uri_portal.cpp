// SPDX-License-Identifier: MIT
// OpenURI and its Request: the handle_token, the Response subscription and the wait for it.
#include "platform/desktop/open_uri_portal.hpp"

#include "platform/bus/dbus_connection.hpp"
#include "platform/system/detached_spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace nesk::platform {
namespace {

constexpr std::string_view kRequestInterface = "org.freedesktop.portal.Request";
// Requests left with the user whose connections are kept; an older one beyond this is let go.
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

// How long a request left with the user keeps its connection after the host has gone.
constexpr int kChooserKeptForSeconds = 600;

// Hands the connection to a holder that outlives the host, as the host is usually gone a moment
// after its reply: a process of its own session that reads the socket until the portal's next
// message (the Response, once the user has chosen), the bus goes, or the time is up. The shell
// that starts it ends at once and is reaped here; the holder is left to init.
bool handToAHolder(const DBusConnection& bus) {
    // The holder reads with blocking reads; the flag belongs to the socket, shared with ours,
    // which is not read again.
    const int flags = ::fcntl(bus.descriptor(), F_GETFL);
    if (flags < 0 || ::fcntl(bus.descriptor(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return false;
    }
    const std::string script =
        "timeout " + std::to_string(kChooserKeptForSeconds) + " head -c 1 <&3 3<&- &";
    pid_t pid = -1;
    if (spawnDetached({"/bin/sh", "-c", script}, pid, bus.descriptor()) != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps the connection of a request the user still has to answer, so the portal does not close
// it: with a holder where one starts, else in the process's own list, never destroyed.
void keepForTheUser(DBusConnection bus) {
    if (handToAHolder(bus)) {
        return;
    }
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::deque<DBusConnection>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(bus));
    if (kept->size() > kMostRequestsKept) {
        kept->pop_front();
    }
}

}  // namespace

PortalOutcome openURIWithPortal(boost::urls::url_view url) {
    auto bus = DBusConnection::open(sessionBusAddresses(),
                                    std::chrono::steady_clock::now() + kPortalLimit);
    if (!bus) {
        return PortalOutcome::unreachable;
    }
    const auto name = bus->uniqueName();
    if (!name) {
        return PortalOutcome::unreachable;
    }
    const std::string token = nextToken();
    std::string handle = requestPath(*name, token);
    // Subscribed before the call, so a Response sent at once is not missed.
    queueResponseMatch(*bus, handle);

    DBusMethodCall call;
    call.destination = "org.freedesktop.portal.Desktop";
    call.path = "/org/freedesktop/portal/desktop";
    call.interface = "org.freedesktop.portal.OpenURI";
    call.member = "OpenURI";
    call.allowAutoStart = false;
    call.body.appendString("");  // no parent window
    call.body.appendString(std::string_view(url.buffer()));
    call.body.appendStringVariantDict({{"handle_token", token}});
    const std::uint32_t serial = bus->queueCall(call);

    bool accepted = false;
    while (const auto message = bus->receive()) {
        const bool answer = message->type == DBusMessageType::methodReturn ||
                            message->type == DBusMessageType::error;
        if (answer && message->replySerial == serial) {
            if (message->type == DBusMessageType::error) {
                return PortalOutcome::unreachable;
            }
            accepted = true;
            // A portal older than handle_token names a path of its own.
            if (const auto returned = firstStringArgument(*message);
                returned && *returned != handle) {
                handle = *returned;
                queueResponseMatch(*bus, handle);
            }
            continue;
        }
        if (message->type == DBusMessageType::signal && message->interface == kRequestInterface &&
            message->member == "Response" && message->path == handle) {
            return firstUint32Argument(*message) == 0u ? PortalOutcome::opened
                                                       : PortalOutcome::declined;
        }
    }
    if (!accepted) {
        return PortalOutcome::unreachable;
    }
    keepForTheUser(std::move(*bus));
    return PortalOutcome::withTheUser;
}

}  // namespace nesk::platform
