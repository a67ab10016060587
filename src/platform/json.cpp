#include "platform/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace nesk::platform {
namespace json = boost::json;

namespace {

// Builds values like Boost.JSON's own parser does, but reads each double from its text with
// std::from_chars, which is correctly rounded where the library's fast path is not.
class ExactHandler {
  public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack stack;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        numberText_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        numberText_.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        numberText_.clear();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double approximate, json::string_view s, json::error_code& ec) {
        numberText_.append(s.data(), s.size());
        double exact = 0;
        const char* first = numberText_.data();
        const char* last = first + numberText_.size();
        auto [end, err] = std::from_chars(first, last, exact);
        numberText_.clear();
        if (err == std::errc::result_out_of_range) {
            // Underflow reads as the library's (tiny or zero) value; overflow is refused.
            if (std::isinf(approximate)) {
                ec = json::error::exponent_overflow;
                return false;
            }
            exact = approximate;
        } else if (err != std::errc{} || end != last) {
            ec = json::error::syntax;
            return false;
        }
        stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    std::string numberText_;
};

json::parse_options readerOptions() {
    json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    return options;
}

constexpr std::uint64_t kEachByte = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// High bit of each byte of `word` that is zero set, exact as to whether there is one.
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
    return (word - kEachByte) & ~word & kHighBits;
}

// The length of the well-formed UTF-8 sequence of at least two bytes at `bytes`, or 0 where
// there is none (a stray continuation byte, a truncated, overlong or surrogate sequence, or a
// code point beyond U+10FFFF).
std::size_t multiByteSequenceLength(const unsigned char* bytes, std::size_t left) {
    const unsigned char lead = bytes[0];
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((bytes[k] & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (bytes[k] & 0x3F);
    }
    const bool overlong = (length == 2 && codePoint < 0x80) || (length == 3 && codePoint < 0x800) ||
                          (length == 4 && codePoint < 0x10000);
    if (overlong || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// How many leading bytes a JSON string holds as they are: printable ASCII other than the quote
// and the backslash. Eight bytes at a time while there are eight.
std::size_t plainPrefix(const unsigned char* bytes, std::size_t size) {
    std::size_t i = 0;
    for (; size - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof(word));
        const std::uint64_t special =
            (word & kHighBits) | ((word - kEachByte * 0x20) & ~word & kHighBits) |
            zeroBytes(word ^ (kEachByte * '"')) | zeroBytes(word ^ (kEachByte * '\\'));
        if (special != 0) {
            break;
        }
    }
    while (i < size && bytes[i] >= 0x20 && bytes[i] < 0x80 && bytes[i] != '"' && bytes[i] != '\\') {
        ++i;
    }
    return i;
}

void appendEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
    }
}

// Writes `text` quoted and escaped, checking that it is UTF-8 in the same pass; false, with
// `out` partly written, where it is not.
bool appendQuoted(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    out.push_back('"');
    std::size_t i = 0;
    while (true) {
        const std::size_t run = plainPrefix(bytes + i, size - i);
        out.append(text.data() + i, run);
        i += run;
        if (i == size) {
            break;
        }
        if (bytes[i] < 0x80) {
            appendEscape(out, bytes[i]);
            ++i;
            continue;
        }
        const std::size_t length = multiByteSequenceLength(bytes + i, size - i);
        if (length == 0) {
            return false;
        }
        out.append(text.data() + i, length);
        i += length;
    }
    out.push_back('"');
    return true;
}

template <class Number>
void appendNumber(std::string& out, Number number) {
    std::array<char, 64> buffer{};
    auto [end, err] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    (void)err;  // 64 characters hold every int64, uint64 and shortest double
    out.append(buffer.data(), end);
}

class Writer {
  public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    bool write(const json::value& value, std::string& out, int depth = 0) {
        switch (value.kind()) {
            case json::kind::null:
                out.append("null");
                return true;
            case json::kind::bool_:
                out.append(value.get_bool() ? "true" : "false");
                return true;
            case json::kind::int64:
                appendNumber(out, value.get_int64());
                return true;
            case json::kind::uint64:
                appendNumber(out, value.get_uint64());
                return true;
            case json::kind::double_:
                return writeDouble(value.get_double(), out);
            case json::kind::string:
                return writeString(value.get_string(), out);
            case json::kind::array:
                return writeArray(value.get_array(), out, depth);
            case json::kind::object:
                return writeObject(value.get_object(), out, depth);
        }
        return false;
    }

  private:
    static bool writeDouble(double number, std::string& out) {
        if (!std::isfinite(number)) {
            return false;
        }
        const std::size_t start = out.size();
        appendNumber(out, number);
        if (out.find_first_of(".e", start) == std::string::npos) {
            out.append(".0");
        }
        return true;
    }

    static bool writeString(std::string_view text, std::string& out) {
        return appendQuoted(out, text);
    }

    bool writeArray(const json::array& array, std::string& out, int depth) {
        if (array.empty()) {
            out.append("[]");
            return true;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : array) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            newline(out, depth + 1);
            if (!write(element, out, depth + 1)) {
                return false;
            }
        }
        newline(out, depth);
        out.push_back(']');
        return true;
    }

    bool writeObject(const json::object& object, std::string& out, int depth) {
        if (object.empty()) {
            out.append("{}");
            return true;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& member : object) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            newline(out, depth + 1);
            if (!writeString(member.key(), out)) {
                return false;
            }
            out.append(pretty_ ? ": " : ":");
            if (!write(member.value(), out, depth + 1)) {
                return false;
            }
        }
        newline(out, depth);
        out.push_back('}');
        return true;
    }

    void newline(std::string& out, int depth) const {
        if (pretty_) {
            out.push_back('\n');
            out.append(static_cast<std::size_t>(depth) * 2, ' ');
        }
    }

    bool pretty_;
};

std::optional<std::string> writeWith(const JsonValue& value, bool pretty) {
    std::string out;
    if (!Writer(pretty).write(value, out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<JsonValue> readJson(std::string_view text, TopLevel topLevel,
                                  json::storage_ptr storage) {
    json::basic_parser<ExactHandler> parser(readerOptions());
    parser.handler().stack.reset(std::move(storage));
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) {
        return std::nullopt;
    }
    JsonValue value = parser.handler().stack.release();
    if (topLevel == TopLevel::objectOrArray && !value.is_object() && !value.is_array()) {
        return std::nullopt;
    }
    return value;
}

json::storage_ptr makeDocumentArena() {
    return json::make_shared_resource<json::monotonic_resource>();
}

std::optional<std::string> writeJson(const JsonValue& value) {
    return writeWith(value, false);
}

std::optional<std::string> writeJsonPretty(const JsonValue& value) {
    return writeWith(value, true);
}

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Most text is ASCII: skip it eight bytes at a time.
        std::uint64_t word = 0;
        while (size - i >= sizeof(word) &&
               (std::memcpy(&word, bytes + i, sizeof(word)), (word & kHighBits) == 0)) {
            i += sizeof(word);
        }
        if (i == size) {
            break;
        }
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = multiByteSequenceLength(bytes + i, size - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace nesk::platform
