// SPDX-License-Identifier: MIT
// D-Bus messages as bytes: a body and header written in little-endian marshalling, and the
// little a client needs read back from what the bus sends (its length, type and reply fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nesk::platform {

enum class DBusMessageType : std::uint8_t {
    methodCall = 1,
    methodReturn = 2,
    error = 3,
    signal = 4,
};

// Header flags.
constexpr std::uint8_t kDBusNoReplyExpected = 0x1;
constexpr std::uint8_t kDBusNoAutoStart = 0x2;

// A message body; its signature grows with what is appended.
class DBusBody {
  public:
    void appendString(std::string_view text);
    void appendStringArray(const std::vector<std::string_view>& items);  // as
    void appendEmptyVariantDict();                                       // a{sv} with no entries
    // a{sv} whose values are all strings.
    void appendStringVariantDict(
        const std::vector<std::pair<std::string_view, std::string_view>>& entries);

    const std::string& signature() const { return signature_; }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string signature_;
    std::string bytes_;
};

struct DBusOutgoingMessage {
    DBusMessageType type;
    std::uint8_t flags = 0;
    std::uint32_t serial = 0;
    std::string_view path{};
    std::string_view interface;  // none when empty
    std::string_view member{};
    std::string_view destination{};  // none when empty
    const DBusBody* body = nullptr;
};

std::string encodeDBusMessage(const DBusOutgoingMessage& message);

// The front of a buffer read from the bus.
struct DBusIncomingMessage {
    enum class Status { incomplete, bad, complete } status = Status::incomplete;
    std::size_t length = 0;  // bytes the whole message takes, once complete
    DBusMessageType type{};
    std::optional<std::uint32_t> replySerial;
    std::string errorName;
    // Set for signals and calls, once complete.
    std::string path;
    std::string interface;
    std::string member;
    std::string signature;  // of the body; empty for none
    std::string body;       // its bytes, in the sender's byte order
    bool bigEndian = false;
};

DBusIncomingMessage decodeDBusMessage(std::string_view buffer);

// The body's first argument when the signature starts with it: a string or object path ('s',
// 'o'), or a uint32 ('u'). None when it does not, or the body is too short for it.
[[nodiscard]] std::optional<std::string> firstStringArgument(const DBusIncomingMessage& message);
std::optional<std::uint32_t> firstUint32Argument(const DBusIncomingMessage& message);
// A boolean ('b') first argument.
[[nodiscard]] std::optional<bool> firstBooleanArgument(const DBusIncomingMessage& message);

}  // namespace nesk::platform
