// SPDX-License-Identifier: MIT
// Writing values as compact or pretty JSON text, refusing what would not be valid JSON.
#include "platform/text/json.hpp"

#include "platform/text/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace nesk::platform {
namespace json = boost::json;

namespace {

enum class Layout { compact, pretty };

// How many leading bytes a JSON string holds as they are: printable ASCII other than the quote
// and the backslash. Eight bytes at a time while there are eight.
std::size_t plainPrefix(const unsigned char* bytes, std::size_t size) {
    std::size_t i = 0;
    // `i` moves on only while eight bytes remain, so `size - i` cannot wrap below zero.
    for (; size - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        // memcpy reads the word from any alignment.
        std::memcpy(&word, bytes + i, sizeof(word));
        // Nonzero when some byte needs attention. Bytes of 0x80 and up show their own high bit.
        // Subtracting 0x20 sets the high bit of a control character (0x0A becomes 0xEA) but not of
        // 'a' (0x61 becomes 0x41). The XORs turn a quote or backslash into a zero byte. A borrow
        // can mark a neighbour as well, but only next to a real hit, and only zero or nonzero is
        // asked.
        const std::uint64_t special =
            (word & kHighBits) | ((word - kEachByte * 0x20) & ~word & kHighBits) |
            zeroBytes(word ^ (kEachByte * '"')) | zeroBytes(word ^ (kEachByte * '\\'));
        if (special != 0) {
            break;
        }
    }
    // Finds the exact byte inside the word that stopped the loop above, whatever the machine's
    // byte order, and handles the last bytes when fewer than eight are left.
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
        // Each turn copies a plain run, then deals with the one character that ended it. For a"b
        // that is `a`, the escaped quote, then `b`, after which `i` equals the size and the loop
        // ends.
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
        // Only the bytes that are left are offered, so the check is told where the text ends. A
        // length of zero marks an invalid sequence and must stop the loop, which would otherwise
        // never advance.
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
    // Without a format or precision, to_chars gives the shortest text that reads back to the same
    // double, and it ignores the locale, so the decimal point is always a dot.
    auto [end, err] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    (void)err;  // 64 characters hold every int64, uint64 and shortest double
    out.append(buffer.data(), end);
}

class Writer {
  public:
    explicit Writer(Layout layout) : pretty_(layout == Layout::pretty) {}

    // Appends to `out` and calls itself through writeArray and writeObject, with `depth` the
    // number of containers around the value. A false from any level passes straight up and leaves
    // `out` partly written.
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
        // JSON has no way to write NaN or an infinity, and to_chars would put out words such as
        // "inf".
        if (!std::isfinite(number)) {
            return false;
        }
        const std::size_t start = out.size();
        appendNumber(out, number);
        // The search begins at `start` because `out` may already hold a dot or an e from earlier
        // text. 1.0 comes from to_chars as "1" and becomes "1.0", so it does not read back as an
        // integer; 1e+30 already has its exponent.
        if (out.find_first_of(".e", start) == std::string::npos) {
            out.append(".0");
        }
        return true;
    }

    static bool writeString(std::string_view text, std::string& out) {
        return appendQuoted(out, text);
    }

    bool writeArray(const json::array& array, std::string& out, int depth) {
        // Without this case the pretty layout would put a line break between the two brackets.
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
            // Elements stand one level deeper than the brackets, and the closing one returns to
            // `depth`. In the pretty layout [1] at the top is a bracket, a line with two spaces
            // and 1, then a bracket at the margin.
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
            // Keys go through the same UTF-8 check as values, so one bad key fails the whole
            // document.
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
        // The compact layout adds nothing here, which lets both layouts share the array and object
        // code.
        if (pretty_) {
            out.push_back('\n');
            out.append(static_cast<std::size_t>(depth) * 2, ' ');
        }
    }

    bool pretty_;
};

std::optional<std::string> writeWith(const JsonValue& value, Layout layout) {
    std::string out;
    // A failed write leaves half a document in `out`; it is dropped here, so callers get the whole
    // text or none.
    if (!Writer(layout).write(value, out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::string> writeJson(const JsonValue& value) {
    return writeWith(value, Layout::compact);
}

std::optional<std::string> writeJsonPretty(const JsonValue& value) {
    return writeWith(value, Layout::pretty);
}

}  // namespace nesk::platform
