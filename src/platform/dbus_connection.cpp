#include "platform/dbus_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace nesk::platform {
namespace {

constexpr std::uint8_t kMethodCall = 1;
constexpr std::uint8_t kMethodReturn = 2;
constexpr std::uint8_t kError = 3;
constexpr std::uint8_t kSignal = 4;

constexpr std::uint8_t kNoReplyExpected = 0x1;
constexpr std::uint8_t kNoAutoStart = 0x2;

enum HeaderField : std::uint8_t {
    kPathField = 1,
    kInterfaceField = 2,
    kMemberField = 3,
    kErrorNameField = 4,
    kReplySerialField = 5,
    kDestinationField = 6,
    kSignatureField = 8,
};

// The bus's own limit on a message; anything claiming more is not a bus talking.
constexpr std::size_t kLongestMessage = 128u * 1024 * 1024;
constexpr std::size_t kLongestName = 255;

void pad(std::string& out, std::size_t alignment) {
    while (out.size() % alignment != 0) {
        out.push_back('\0');
    }
}

void putUint32(std::string& out, std::uint32_t value) {
    pad(out, 4);
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

void putString(std::string& out, std::string_view text) {
    putUint32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
    out.push_back('\0');
}

void putSignature(std::string& out, std::string_view signature) {
    out.push_back(static_cast<char>(signature.size()));
    out.append(signature);
    out.push_back('\0');
}

void putField(std::string& out, HeaderField code, char type, std::string_view value) {
    pad(out, 8);
    out.push_back(static_cast<char>(code));
    putSignature(out, std::string_view(&type, 1));
    if (type == 'g') {
        putSignature(out, value);
    } else {
        putString(out, value);
    }
}

bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}

bool isElement(std::string_view element) {
    if (element.empty() || !isNameStart(element[0])) {
        return false;
    }
    for (char c : element) {
        if (!isNameChar(c)) {
            return false;
        }
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescapeAddressValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        if (i + 2 >= value.size()) {
            return std::nullopt;
        }
        const int high = hexDigit(value[i + 1]);
        const int low = hexDigit(value[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<DBusSocketAddress> parseOneAddress(std::string_view entry) {
    constexpr std::string_view kUnix = "unix:";
    if (!entry.starts_with(kUnix)) {
        return std::nullopt;
    }
    entry.remove_prefix(kUnix.size());
    std::optional<DBusSocketAddress> found;
    while (!entry.empty()) {
        const auto comma = entry.find(',');
        const auto pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        const auto key = pair.substr(0, equals);
        if (key != "path" && key != "abstract") {
            continue;  // guid and the like say nothing about where to connect
        }
        auto value = unescapeAddressValue(pair.substr(equals + 1));
        // Two places to connect to is not an address; neither is an empty one.
        if (found || !value || value->empty() || value->find('\0') != std::string::npos) {
            return std::nullopt;
        }
        found = DBusSocketAddress{std::move(*value), key == "abstract"};
    }
    return found;
}

struct ParsedMessage {
    enum class Status { incomplete, bad, complete } status = Status::incomplete;
    std::size_t length = 0;
    std::uint8_t type = 0;
    std::optional<std::uint32_t> replySerial;
    std::string errorName;
};

class Reader {
  public:
    Reader(std::string_view data, bool bigEndian) : data_(data), bigEndian_(bigEndian) {}

    bool align(std::size_t alignment) {
        pos_ = (pos_ + alignment - 1) / alignment * alignment;
        return pos_ <= data_.size();
    }
    std::optional<std::uint8_t> byte() {
        if (pos_ >= data_.size())
            return std::nullopt;
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    std::optional<std::uint32_t> uint32() {
        if (!align(4) || data_.size() - pos_ < 4)
            return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const auto b = static_cast<std::uint8_t>(data_[pos_ + static_cast<std::size_t>(i)]);
            value |= static_cast<std::uint32_t>(b) << (bigEndian_ ? (3 - i) * 8 : i * 8);
        }
        pos_ += 4;
        return value;
    }
    std::optional<std::string_view> text(std::size_t length) {
        if (data_.size() - pos_ < length + 1)
            return std::nullopt;
        const auto value = data_.substr(pos_, length);
        pos_ += length + 1;  // and its terminating NUL
        return value;
    }
    std::size_t position() const { return pos_; }
    void skipTo(std::size_t position) { pos_ = position; }

  private:
    std::string_view data_;
    bool bigEndian_;
    std::size_t pos_ = 0;
};

ParsedMessage parseMessage(std::string_view buffer) {
    ParsedMessage parsed;
    if (buffer.size() < 16) {
        return parsed;
    }
    if (buffer[0] != 'l' && buffer[0] != 'B') {
        parsed.status = ParsedMessage::Status::bad;
        return parsed;
    }
    Reader fixed(buffer.substr(0, 16), buffer[0] == 'B');
    fixed.byte();
    parsed.type = *fixed.byte();
    const std::uint32_t bodyLength = *fixed.uint32();
    fixed.uint32();  // its own serial
    const std::uint32_t fieldsLength = *fixed.uint32();
    const std::size_t headerEnd = (16 + std::size_t{fieldsLength} + 7) / 8 * 8;
    if (std::size_t{fieldsLength} > kLongestMessage ||
        std::size_t{bodyLength} > kLongestMessage - headerEnd) {
        parsed.status = ParsedMessage::Status::bad;
        return parsed;
    }
    parsed.length = headerEnd + bodyLength;
    if (buffer.size() < parsed.length) {
        return parsed;
    }
    parsed.status = ParsedMessage::Status::complete;

    Reader fields(buffer.substr(0, 16 + fieldsLength), buffer[0] == 'B');
    fields.skipTo(16);
    while (fields.align(8) && fields.position() < 16 + std::size_t{fieldsLength}) {
        const auto code = fields.byte();
        const auto signatureLength = fields.byte();
        if (!code || signatureLength != 1) {
            break;
        }
        const auto signature = fields.text(1);
        if (!signature) {
            break;
        }
        const char type = (*signature)[0];
        if (type == 'u') {
            const auto value = fields.uint32();
            if (!value)
                break;
            if (*code == kReplySerialField)
                parsed.replySerial = *value;
        } else if (type == 's' || type == 'o') {
            const auto length = fields.uint32();
            const auto value = length ? fields.text(*length) : std::nullopt;
            if (!value)
                break;
            if (*code == kErrorNameField)
                parsed.errorName = std::string(*value);
        } else if (type == 'g') {
            const auto length = fields.byte();
            if (!length || !fields.text(*length))
                break;
        } else {
            break;  // no field the bus sends has another type
        }
    }
    return parsed;
}

}  // namespace

std::vector<DBusSocketAddress> parseDBusAddresses(std::string_view addresses) {
    std::vector<DBusSocketAddress> parsed;
    while (!addresses.empty()) {
        const auto semicolon = addresses.find(';');
        if (auto address = parseOneAddress(addresses.substr(0, semicolon))) {
            parsed.push_back(std::move(*address));
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        addresses.remove_prefix(semicolon + 1);
    }
    return parsed;
}

std::vector<DBusSocketAddress> sessionBusAddresses() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && address[0] != '\0') {
        return parseDBusAddresses(address);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        return {DBusSocketAddress{std::string(runtime) + "/bus", false}};
    }
    return {};
}

bool isValidDBusInterfaceName(std::string_view name) {
    if (name.size() > kLongestName) {
        return false;
    }
    int elements = 0;
    while (true) {
        const auto dot = name.find('.');
        if (!isElement(name.substr(0, dot))) {
            return false;
        }
        ++elements;
        if (dot == std::string_view::npos) {
            return elements >= 2;
        }
        name.remove_prefix(dot + 1);
    }
}

bool isValidDBusMemberName(std::string_view name) {
    return name.size() <= kLongestName && isElement(name);
}

bool isValidDBusObjectPath(std::string_view path) {
    if (path == "/") {
        return true;
    }
    if (path.empty() || path[0] != '/') {
        return false;
    }
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        const auto element = path.substr(0, slash);
        if (element.empty()) {
            return false;
        }
        for (char c : element) {
            if (!isNameChar(c)) {
                return false;
            }
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

void DBusBody::appendString(std::string_view text) {
    putString(bytes_, text);
    signature_.push_back('s');
}

void DBusBody::appendEmptyVariantDict() {
    putUint32(bytes_, 0);
    pad(bytes_, 8);  // the first entry's place, even when there is none
    signature_.append("a{sv}");
}

std::optional<DBusConnection> DBusConnection::open(const std::vector<DBusSocketAddress>& addresses,
                                                   Deadline deadline) {
    for (const auto& address : addresses) {
        sockaddr_un socketAddress{};
        socketAddress.sun_family = AF_UNIX;
        const std::size_t room = sizeof(socketAddress.sun_path) - (address.abstract ? 1 : 0) - 1;
        if (address.name.size() > room) {
            continue;
        }
        const std::size_t offset = address.abstract ? 1 : 0;
        std::memcpy(socketAddress.sun_path + offset, address.name.data(), address.name.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + address.name.size() +
                                   (address.abstract ? 0 : 1));

        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return std::nullopt;
        }
        DBusConnection connection(fd, deadline);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), length) != 0) {
            // A full backlog says EAGAIN on a unix socket: that bus is not taking anyone now.
            if (errno != EINPROGRESS || !connection.waitFor(POLLOUT)) {
                continue;
            }
            int error = 0;
            socklen_t size = sizeof(error);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                continue;
            }
        }
        if (!connection.authenticate()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            continue;
        }
        connection.queueMessage(kMethodCall, 0, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "Hello", "org.freedesktop.DBus", nullptr);
        return connection;
    }
    return std::nullopt;
}

DBusConnection::DBusConnection(DBusConnection&& other) noexcept
    : fd_(other.fd_),
      deadline_(other.deadline_),
      nextSerial_(other.nextSerial_),
      out_(std::move(other.out_)),
      in_(std::move(other.in_)) {
    other.fd_ = -1;
}

DBusConnection::~DBusConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::uint32_t DBusConnection::queueSignal(std::string_view path, std::string_view interface,
                                          std::string_view member) {
    return queueMessage(kSignal, kNoReplyExpected, path, interface, member, {}, nullptr);
}

std::uint32_t DBusConnection::queueCall(const DBusMethodCall& call) {
    return queueMessage(kMethodCall, call.allowAutoStart ? 0 : kNoAutoStart, call.path,
                        call.interface, call.member, call.destination, &call.body);
}

std::uint32_t DBusConnection::queueMessage(std::uint8_t type, std::uint8_t flags,
                                           std::string_view path, std::string_view interface,
                                           std::string_view member, std::string_view destination,
                                           const DBusBody* body) {
    const std::uint32_t serial = nextSerial_++;
    std::string message;
    message.push_back('l');
    message.push_back(static_cast<char>(type));
    message.push_back(static_cast<char>(flags));
    message.push_back('\1');
    putUint32(message, static_cast<std::uint32_t>(body ? body->bytes().size() : 0));
    putUint32(message, serial);
    putUint32(message, 0);  // the fields' length, known once they are written
    putField(message, kPathField, 'o', path);
    if (!interface.empty()) {
        putField(message, kInterfaceField, 's', interface);
    }
    putField(message, kMemberField, 's', member);
    if (!destination.empty()) {
        putField(message, kDestinationField, 's', destination);
    }
    if (body && !body->signature().empty()) {
        putField(message, kSignatureField, 'g', body->signature());
    }
    const auto fieldsLength = static_cast<std::uint32_t>(message.size() - 16);
    for (int i = 0; i < 4; ++i) {
        message[12 + static_cast<std::size_t>(i)] =
            static_cast<char>((fieldsLength >> (8 * i)) & 0xff);
    }
    pad(message, 8);
    if (body) {
        message.append(body->bytes());
    }
    out_.append(message);
    return serial;
}

bool DBusConnection::waitFor(short events) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd_, events, 0};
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
        const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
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
        const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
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
        if (in_.size() > 4096 || !waitFor(POLLIN) || !readSome()) {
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

std::optional<DBusReply> DBusConnection::awaitReply(std::uint32_t serial) {
    if (!flush()) {
        return std::nullopt;
    }
    for (;;) {
        for (;;) {
            const ParsedMessage message = parseMessage(in_);
            if (message.status == ParsedMessage::Status::bad) {
                return std::nullopt;
            }
            if (message.status == ParsedMessage::Status::incomplete) {
                break;
            }
            in_.erase(0, message.length);
            if ((message.type == kMethodReturn || message.type == kError) &&
                message.replySerial == serial) {
                return DBusReply{message.type == kError, message.errorName};
            }
        }
        if (!waitFor(POLLIN) || !readSome()) {
            return std::nullopt;
        }
    }
}

}  // namespace nesk::platform
