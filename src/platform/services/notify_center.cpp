// SPDX-License-Identifier: MIT
// The change notification as a D-Bus signal on the session bus.
// Keeps the names of the platform the logic was written for (NotifyCenter, postNotification):
// docs/design.md, "Names kept from the platform".
#include "platform/services/notify_center.hpp"

#include "platform/bus/dbus_connection.hpp"

#include <algorithm>
#include <chrono>

namespace nesk::platform {

namespace {

// A working session bus takes a millisecond or two; past this it is not going to answer.
constexpr auto kLongestExchange = std::chrono::seconds(1);

// Opened per post, and only then: most host processes never post, and they start for nearly
// every message.
class SessionBusNotifyCenter final : public NotifyCenter {
  public:
    void postNotification(std::string_view name) override {
        // A post says nothing of its fate, as the platform's does: the signal only hurries the
        // application, which finds the records when it next reads the lists.
        static_cast<void>(postNotificationOnSessionBus(name));
    }
};

}  // namespace

std::optional<DBusSignalName> dbusSignalForNotification(std::string_view name) {
    const auto lastDot = name.rfind('.');
    if (lastDot == std::string_view::npos) {
        return std::nullopt;
    }
    DBusSignalName signal;
    signal.interface = std::string(name.substr(0, lastDot));
    signal.member = std::string(name.substr(lastDot + 1));
    signal.path = "/" + signal.interface;
    std::replace(signal.path.begin(), signal.path.end(), '.', '/');
    if (!isValidDBusInterfaceName(signal.interface) || !isValidDBusMemberName(signal.member) ||
        !isValidDBusObjectPath(signal.path)) {
        return std::nullopt;
    }
    return signal;
}

bool postNotificationOnSessionBus(std::string_view name) {
    const auto signal = dbusSignalForNotification(name);
    if (!signal) {
        return false;
    }
    auto bus = DBusConnection::open(sessionBusAddresses(),
                                    std::chrono::steady_clock::now() + kLongestExchange);
    // Nothing more is sent until Hello is answered. A sandbox's bus proxy sends calls of its own
    // once it has seen the answer to Hello and from then on shifts the serials of what we send
    // and of the replies to it; a call sent before that is answered under a serial we never
    // gave it, and waiting for that answer would take the whole second.
    if (!bus || !bus->uniqueName()) {
        return false;
    }
    bus->queueSignal(signal->path, signal->interface, signal->member);
    // The bus handles a connection's messages in order: once it answers a call sent after the
    // signal, the signal has gone out, and closing cannot lose it. GetId, because a sandbox's
    // bus proxy lets it through (it refuses Peer.Ping to the bus).
    const auto reply = bus->awaitReply(bus->queueCall(busDriverCall("GetId")));
    return reply && !reply->isError;
}

NotifyCenter& NotifyCenter::systemDefault() {
    static SessionBusNotifyCenter center;
    return center;
}

}  // namespace nesk::platform
