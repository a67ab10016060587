// A minimal D-Bus client for the few messages the host sends: one connection per use, over a
// unix socket, with every step (connect, authentication, the exchange) bounded by one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::platform {

struct DBusSocketAddress {
    std::string name;  // a file path, or the name of an abstract socket
    bool abstract = false;

    bool operator==(const DBusSocketAddress&) const = default;
};

// The unix:path= and unix:abstract= entries of a ';'-separated address list, in order; other
// transports and entries that do not parse are left out.
std::vector<DBusSocketAddress> parseDBusAddresses(std::string_view addresses);

// DBUS_SESSION_BUS_ADDRESS when set and not empty, else $XDG_RUNTIME_DIR/bus when that is an
// absolute path; empty when neither gives one.
std::vector<DBusSocketAddress> sessionBusAddresses();

bool isValidDBusInterfaceName(std::string_view name);
bool isValidDBusMemberName(std::string_view name);
bool isValidDBusObjectPath(std::string_view path);

// A message body in little-endian marshalling; its signature grows with what is appended.
class DBusBody {
  public:
    void appendString(std::string_view text);
    void appendEmptyVariantDict();  // a{sv} with no entries

    const std::string& signature() const { return signature_; }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string signature_;
    std::string bytes_;
};

struct DBusMethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    DBusBody body;
    bool allowAutoStart = true;
};

struct DBusReply {
    bool isError = false;
    std::string errorName;  // set for errors
};

class DBusConnection {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    // The first address that connects and authenticates, with Hello sent (its reply is not
    // awaited: the bus answers in order, so a later reply implies it). None when none does
    // before the deadline, which then also bounds everything done on the connection.
    static std::optional<DBusConnection> open(const std::vector<DBusSocketAddress>& addresses,
                                              Deadline deadline);

    DBusConnection(DBusConnection&& other) noexcept;
    DBusConnection& operator=(DBusConnection&&) = delete;
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;
    ~DBusConnection();

    // Queue a message and return its serial; nothing is written until awaitReply.
    std::uint32_t queueSignal(std::string_view path, std::string_view interface,
                              std::string_view member);
    std::uint32_t queueCall(const DBusMethodCall& call);

    // Writes what is queued, then reads until the reply to `serial` arrives. None when the
    // deadline passes first or the connection fails.
    std::optional<DBusReply> awaitReply(std::uint32_t serial);

  private:
    DBusConnection(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}

    std::uint32_t queueMessage(std::uint8_t type, std::uint8_t flags, std::string_view path,
                               std::string_view interface, std::string_view member,
                               std::string_view destination, const DBusBody* body);
    bool authenticate();
    bool waitFor(short events);
    bool flush();
    bool readSome();

    int fd_ = -1;
    Deadline deadline_;
    std::uint32_t nextSerial_ = 1;
    std::string out_;
    std::string in_;
};

}  // namespace nesk::platform
