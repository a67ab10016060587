// SPDX-License-Identifier: MIT
// A minimal D-Bus client for the few messages the host sends: one connection per use, over a
// unix socket, with every step (connect, authentication, the exchange) bounded by one deadline.
// Addresses and names are in dbus_address.hpp, the bytes on the wire in dbus_wire.hpp.
#pragma once

#include "platform/bus/dbus_address.hpp"
#include "platform/bus/dbus_wire.hpp"
#include "platform/system/descriptor.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::platform {

struct DBusMethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    DBusBody body;
    bool allowAutoStart = true;
};

// A call of `member` on the bus driver itself (org.freedesktop.DBus at /org/freedesktop/DBus):
// Hello, AddMatch, GetId.
DBusMethodCall busDriverCall(std::string_view member);

struct DBusReply {
    bool isError = false;
    std::string errorName;                // set for errors
    std::optional<std::string> argument;  // the first, when a string or an object path
    std::optional<bool> boolean;          // the first, when a boolean
};

class DBusConnection {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    // The first address that connects and authenticates, with Hello sent (its reply is not
    // awaited here). None when none does before the deadline, which then also bounds
    // everything done on the connection. Send nothing else before uniqueName() has answered:
    // a sandbox's bus proxy renumbers what follows Hello only once it has seen Hello answered,
    // and a call sent sooner gets its reply under a serial it was never given.
    [[nodiscard]] static std::optional<DBusConnection> open(
        const std::vector<DBusSocketAddress>& addresses, Deadline deadline);

    // Queue a message and return its serial; nothing is written until awaitReply.
    std::uint32_t queueSignal(std::string_view path, std::string_view interface,
                              std::string_view member);
    std::uint32_t queueCall(const DBusMethodCall& call);

    // Writes what is queued, then reads until the reply to `serial` arrives. None when the
    // deadline passes first or the connection fails. Messages read before it are dropped.
    [[nodiscard]] std::optional<DBusReply> awaitReply(std::uint32_t serial);

    // Writes what is queued, then the next message the bus sends, whatever it is. None when the
    // deadline passes first or the connection fails.
    [[nodiscard]] std::optional<DBusIncomingMessage> receive();

    // The name the bus gave us, from the reply to Hello; none as for awaitReply.
    [[nodiscard]] std::optional<std::string> uniqueName();

    // The connection's socket, for handing the connection to another process.
    int descriptor() const { return fd_.get(); }

    // What a process taking the connection over needs beside the socket: the bytes read and
    // not yet taken (part of a message, perhaps), and the next serial to use.
    const std::string& unreadBytes() const { return in_; }
    std::uint32_t nextSerial() const { return nextSerial_; }
    // A connection another process opened and handed over as they were.
    static DBusConnection adopt(UniqueFd fd, std::string unreadBytes, std::uint32_t nextSerial,
                                Deadline deadline);

    // From now on everything done on the connection is bounded by this.
    void setDeadline(Deadline deadline) { deadline_ = deadline; }
    // Without waiting: the next whole message among the bytes read so far. `broken` is set when
    // those bytes are no D-Bus message.
    [[nodiscard]] std::optional<DBusIncomingMessage> nextBuffered(bool& broken);
    // Without waiting: reads what has arrived. False when the bus closed the connection.
    [[nodiscard]] bool readArrived() { return readSome(); }

  private:
    DBusConnection(UniqueFd fd, Deadline deadline) : fd_(std::move(fd)), deadline_(deadline) {}

    std::uint32_t queue(DBusOutgoingMessage message);
    [[nodiscard]] bool connectTo(const DBusSocketAddress& address);
    [[nodiscard]] bool authenticate();
    [[nodiscard]] bool waitFor(short events);
    [[nodiscard]] bool flush();
    [[nodiscard]] bool readSome();

    UniqueFd fd_;
    Deadline deadline_;
    std::uint32_t nextSerial_ = 1;
    std::uint32_t helloSerial_ = 0;
    std::string out_;
    std::string in_;
};

}  // namespace nesk::platform
