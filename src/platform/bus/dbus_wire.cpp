// SPDX-License-Identifier: MIT
// D-Bus marshalling for the messages the host writes and the header fields it reads back.
#include "platform/bus/dbus_wire.hpp"

namespace nesk::platform {
namespace {

enum HeaderField : std::uint8_t {
    kPathField = 1,
    kInterfaceField = 2,
    kMemberField = 3,
    kErrorNameField = 4,
    kReplySerialField = 5,
    kDestinationField = 6,
    kSignatureField = 8,
};

// The fixed part of every header: endianness, type, flags, version, body length, serial and
// the length of the fields that follow.
constexpr std::size_t kFixedHeader = 16;
constexpr std::size_t kFieldsLengthOffset = 12;
// The bus's own limit on a message; anything claiming more is not a bus talking.
constexpr std::size_t kLongestMessage = 128u * 1024 * 1024;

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

class Reader {
  public:
    Reader(std::string_view data, bool bigEndian) : data_(data), bigEndian_(bigEndian) {}

    bool align(std::size_t alignment) {
        pos_ = (pos_ + alignment - 1) / alignment * alignment;
        return pos_ <= data_.size();
    }
    std::optional<std::uint8_t> byte() {
        if (pos_ >= data_.size()) {
            return std::nullopt;
        }
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    std::optional<std::uint32_t> uint32() {
        if (!align(4) || data_.size() - pos_ < 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const auto b = static_cast<std::uint8_t>(data_[pos_ + static_cast<std::size_t>(i)]);
            value |= static_cast<std::uint32_t>(b) << (bigEndian_ ? (3 - i) * 8 : i * 8);
        }
        pos_ += 4;
        return value;
    }
    std::optional<std::string_view> text(std::size_t length) {
        if (data_.size() - pos_ < length + 1) {
            return std::nullopt;
        }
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

// Reads one header field into `message`; false when the fields stop making sense.
bool readField(Reader& fields, DBusIncomingMessage& message) {
    const auto code = fields.byte();
    const auto signatureLength = fields.byte();
    if (!code || signatureLength != 1) {
        return false;
    }
    const auto signature = fields.text(1);
    if (!signature) {
        return false;
    }
    const char type = (*signature)[0];
    if (type == 'u') {
        const auto value = fields.uint32();
        if (!value) {
            return false;
        }
        if (*code == kReplySerialField) {
            message.replySerial = *value;
        }
        return true;
    }
    if (type == 's' || type == 'o') {
        const auto length = fields.uint32();
        const auto value = length ? fields.text(*length) : std::nullopt;
        if (!value) {
            return false;
        }
        switch (*code) {
            case kErrorNameField:
                message.errorName = std::string(*value);
                break;
            case kPathField:
                message.path = std::string(*value);
                break;
            case kInterfaceField:
                message.interface = std::string(*value);
                break;
            case kMemberField:
                message.member = std::string(*value);
                break;
            default:
                break;
        }
        return true;
    }
    if (type == 'g') {
        const auto length = fields.byte();
        const auto value = length ? fields.text(*length) : std::nullopt;
        if (value && *code == kSignatureField) {
            message.signature = std::string(*value);
        }
        return value.has_value();
    }
    return false;  // no field the bus sends has another type
}

}  // namespace

void DBusBody::appendString(std::string_view text) {
    putString(bytes_, text);
    signature_.push_back('s');
}

void DBusBody::appendStringArray(const std::vector<std::string_view>& items) {
    putUint32(bytes_, 0);  // the array's length, known once its items are written
    const std::size_t lengthAt = bytes_.size() - 4;
    const std::size_t itemsStart = bytes_.size();  // strings align to 4, as the length did
    for (const auto item : items) {
        putString(bytes_, item);
    }
    const auto length = static_cast<std::uint32_t>(bytes_.size() - itemsStart);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes_[lengthAt + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    signature_.append("as");
}

void DBusBody::appendEmptyVariantDict() {
    appendStringVariantDict({});
}

void DBusBody::appendStringVariantDict(
    const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
    putUint32(bytes_, 0);  // the array's length, known once its entries are written
    const std::size_t lengthAt = bytes_.size() - 4;
    pad(bytes_, 8);  // the first entry's place, even when there is none
    const std::size_t entriesStart = bytes_.size();
    for (const auto& [key, value] : entries) {
        pad(bytes_, 8);
        putString(bytes_, key);
        putSignature(bytes_, "s");
        putString(bytes_, value);
    }
    const auto length = static_cast<std::uint32_t>(bytes_.size() - entriesStart);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes_[lengthAt + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    signature_.append("a{sv}");
}

std::string encodeDBusMessage(const DBusOutgoingMessage& message) {
    const DBusBody* body = message.body;
    std::string out;
    out.push_back('l');
    out.push_back(static_cast<char>(message.type));
    out.push_back(static_cast<char>(message.flags));
    out.push_back('\1');
    putUint32(out, static_cast<std::uint32_t>(body ? body->bytes().size() : 0));
    putUint32(out, message.serial);
    putUint32(out, 0);  // the fields' length, known once they are written
    putField(out, kPathField, 'o', message.path);
    if (!message.interface.empty()) {
        putField(out, kInterfaceField, 's', message.interface);
    }
    putField(out, kMemberField, 's', message.member);
    if (!message.destination.empty()) {
        putField(out, kDestinationField, 's', message.destination);
    }
    if (body && !body->signature().empty()) {
        putField(out, kSignatureField, 'g', body->signature());
    }
    const auto fieldsLength = static_cast<std::uint32_t>(out.size() - kFixedHeader);
    for (std::size_t i = 0; i < 4; ++i) {
        out[kFieldsLengthOffset + i] = static_cast<char>((fieldsLength >> (8 * i)) & 0xff);
    }
    pad(out, 8);
    if (body) {
        out.append(body->bytes());
    }
    return out;
}

DBusIncomingMessage decodeDBusMessage(std::string_view buffer) {
    DBusIncomingMessage parsed;
    if (buffer.size() < kFixedHeader) {
        return parsed;
    }
    if (buffer[0] != 'l' && buffer[0] != 'B') {
        parsed.status = DBusIncomingMessage::Status::bad;
        return parsed;
    }
    const bool bigEndian = buffer[0] == 'B';
    Reader fixed(buffer.substr(0, kFixedHeader), bigEndian);
    fixed.byte();
    parsed.type = static_cast<DBusMessageType>(*fixed.byte());
    const std::uint32_t bodyLength = *fixed.uint32();
    fixed.uint32();  // its own serial
    const std::size_t fieldsLength = *fixed.uint32();
    const std::size_t fieldsEnd = kFixedHeader + fieldsLength;
    const std::size_t headerEnd = (fieldsEnd + 7) / 8 * 8;
    if (fieldsLength > kLongestMessage || std::size_t{bodyLength} > kLongestMessage - headerEnd) {
        parsed.status = DBusIncomingMessage::Status::bad;
        return parsed;
    }
    parsed.length = headerEnd + bodyLength;
    if (buffer.size() < parsed.length) {
        return parsed;
    }
    parsed.status = DBusIncomingMessage::Status::complete;

    Reader fields(buffer.substr(0, fieldsEnd), bigEndian);
    fields.skipTo(kFixedHeader);
    while (fields.align(8) && fields.position() < fieldsEnd && readField(fields, parsed)) {
    }
    parsed.body = std::string(buffer.substr(headerEnd, bodyLength));
    parsed.bigEndian = bigEndian;
    return parsed;
}

std::optional<std::string> firstStringArgument(const DBusIncomingMessage& message) {
    if (message.signature.empty() ||
        (message.signature.front() != 's' && message.signature.front() != 'o')) {
        return std::nullopt;
    }
    Reader body(message.body, message.bigEndian);
    const auto length = body.uint32();
    const auto text = length ? body.text(*length) : std::nullopt;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<bool> firstBooleanArgument(const DBusIncomingMessage& message) {
    if (!message.signature.starts_with("b")) {
        return std::nullopt;
    }
    Reader body(message.body, message.bigEndian);
    const auto value = body.uint32();
    return value ? std::optional<bool>(*value != 0) : std::nullopt;
}

std::optional<std::uint32_t> firstUint32Argument(const DBusIncomingMessage& message) {
    if (!message.signature.starts_with("u")) {
        return std::nullopt;
    }
    Reader body(message.body, message.bigEndian);
    return body.uint32();
}

}  // namespace nesk::platform
