// SPDX-License-Identifier: MIT
// The D-Bus client's socket: connecting, the EXTERNAL authentication, and the exchange.
#include "platform/bus/dbus_connection.hpp"

#include "platform/system/unix_socket_address.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace nesk::platform {
namespace {

// The longest authentication line we wait for: the bus's answer is a few dozen bytes.
constexpr std::size_t kLongestAuthLine = 4096;

}  // namespace

std::optional<DBusConnection> DBusConnection::open(const std::vector<DBusSocketAddress>& addresses,
                                                   Deadline deadline) {
    for (const auto& address : addresses) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            return std::nullopt;
        }
        DBusConnection connection(std::move(fd), deadline);
        if (!connection.connectTo(address)) {
            continue;
        }
        if (!connection.authenticate()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            continue;
        }
        connection.helloSerial_ = connection.queueCall(busDriverCall("Hello"));
        return connection;
    }
    return std::nullopt;
}

DBusMethodCall busDriverCall(std::string_view member) {
    DBusMethodCall call;
    call.destination = "org.freedesktop.DBus";
    call.path = "/org/freedesktop/DBus";
    call.interface = call.destination;
    call.member = std::string(member);
    return call;
}

std::uint32_t DBusConnection::queueSignal(std::string_view path, std::string_view interface,
                                          std::string_view member) {
    return queue({.type = DBusMessageType::signal,
                  .flags = kDBusNoReplyExpected,
                  .serial = 0,
                  .path = path,
                  .interface = interface,
                  .member = member});
}

std::uint32_t DBusConnection::queueCall(const DBusMethodCall& call) {
    return queue({.type = DBusMessageType::methodCall,
                  .flags = call.allowAutoStart ? std::uint8_t{0} : kDBusNoAutoStart,
                  .serial = 0,
                  .path = call.path,
                  .interface = call.interface,
                  .member = call.member,
                  .destination = call.destination,
                  .body = &call.body});
}

// Stamps the message with the next serial and queues its bytes.
std::uint32_t DBusConnection::queue(DBusOutgoingMessage message) {
    message.serial = nextSerial_++;
    out_.append(encodeDBusMessage(message));
    return message.serial;
}

bool DBusConnection::connectTo(const DBusSocketAddress& address) {
    const auto socketAddress = unixSocketAddress(address.name, address.abstract);
    if (!socketAddress) {
        return false;
    }
    const auto& [where, length] = *socketAddress;
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&where), length) == 0) {
        return true;
    }
    // A full backlog says EAGAIN on a unix socket: that bus is not taking anyone now.
    if (errno != EINPROGRESS || !waitFor(POLLOUT)) {
        return false;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    return ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool DBusConnection::waitFor(short events) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd_.get(), events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;  // a hang-up or error shows in the read or write that follows
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool DBusConnection::flush() {
    while (!out_.empty()) {
        const ssize_t sent = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            out_.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT)) {
            continue;
        }
        return false;
    }
    return true;
}

bool DBusConnection::readSome() {
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
        if (got > 0) {
            in_.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Woken for nothing to read is no failure; an orderly close is.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool DBusConnection::authenticate() {
    // The bus asks the kernel who we are; the uid we claim has to match it.
    const std::string uid = std::to_string(::getuid());
    out_.assign(1, '\0');
    out_.append("AUTH EXTERNAL ");
    constexpr char kHex[] = "0123456789abcdef";
    for (const char c : uid) {
        out_.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
        out_.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
    }
    out_.append("\r\n");
    if (!flush()) {
        return false;
    }
    std::size_t end;
    while ((end = in_.find("\r\n")) == std::string::npos) {
        if (in_.size() > kLongestAuthLine || !waitFor(POLLIN) || !readSome()) {
            return false;
        }
    }
    const bool accepted = in_.starts_with("OK ");
    in_.erase(0, end + 2);
    if (!accepted) {
        return false;
    }
    out_ = "BEGIN\r\n";
    return true;
}

DBusConnection DBusConnection::adopt(UniqueFd fd, std::string unreadBytes,
                                     std::uint32_t nextSerial, Deadline deadline) {
    DBusConnection connection(std::move(fd), deadline);
    connection.in_ = std::move(unreadBytes);
    connection.nextSerial_ = nextSerial;
    return connection;
}

std::optional<DBusIncomingMessage> DBusConnection::nextBuffered(bool& broken) {
    DBusIncomingMessage message = decodeDBusMessage(in_);
    broken = message.status == DBusIncomingMessage::Status::bad;
    if (message.status != DBusIncomingMessage::Status::complete) {
        return std::nullopt;
    }
    in_.erase(0, message.length);
    return message;
}

std::optional<DBusIncomingMessage> DBusConnection::receive() {
    if (!flush()) {
        return std::nullopt;
    }
    for (;;) {
        DBusIncomingMessage message = decodeDBusMessage(in_);
        if (message.status == DBusIncomingMessage::Status::bad) {
            return std::nullopt;
        }
        if (message.status == DBusIncomingMessage::Status::complete) {
            in_.erase(0, message.length);
            return message;
        }
        if (!waitFor(POLLIN) || !readSome()) {
            return std::nullopt;
        }
    }
}

std::optional<DBusReply> DBusConnection::awaitReply(std::uint32_t serial) {
    while (auto message = receive()) {
        const bool answer = message->type == DBusMessageType::methodReturn ||
                            message->type == DBusMessageType::error;
        if (answer && message->replySerial == serial) {
            return DBusReply{message->type == DBusMessageType::error, message->errorName,
                             firstStringArgument(*message), firstBooleanArgument(*message)};
        }
    }
    return std::nullopt;
}

std::optional<std::string> DBusConnection::uniqueName() {
    const auto reply = awaitReply(helloSerial_);
    if (!reply || reply->isError) {
        return std::nullopt;
    }
    return reply->argument;
}

}  // namespace nesk::platform
