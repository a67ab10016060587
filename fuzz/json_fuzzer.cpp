// SPDX-License-Identifier: MIT
// The JSON reader and writer. Whatever reads must be writable, compact and pretty, and read back
// as the same value, kinds and double bits included; the writer must refuse, not mangle, text
// that is not UTF-8 and doubles that are not finite.
//
// Input: JSON text (any bytes). The same bytes are also written as one string value, and each
// of the first eight groups of eight bytes as the bits of a double.

#include "fuzz_support.hpp"
#include "platform/services.hpp"
#include "platform/text/json.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace nesk;
using nesk::fuzz::isWellFormedUtf8;
using nesk::fuzz::sameValue;
using platform::readJson;
using platform::TopLevel;

// What the reader hands out is always fit to write again.
bool writable(const JsonValue& value) {
    switch (value.kind()) {
        case boost::json::kind::double_:
            return std::isfinite(value.get_double());
        case boost::json::kind::string:
            return isWellFormedUtf8(value.get_string());
        case boost::json::kind::array:
            for (const auto& element : value.get_array()) {
                if (!writable(element)) {
                    return false;
                }
            }
            return true;
        case boost::json::kind::object:
            for (const auto& member : value.get_object()) {
                if (!isWellFormedUtf8(member.key()) || !writable(member.value())) {
                    return false;
                }
            }
            return true;
        default:
            return true;
    }
}

void checkRoundTrip(const JsonValue& value) {
    for (const bool pretty : {false, true}) {
        const auto text = pretty ? platform::writeJsonPretty(value) : platform::writeJson(value);
        NESK_FUZZ_CHECK(text.has_value());
        const auto back = readJson(*text, TopLevel::anyValue);
        NESK_FUZZ_CHECK(back.has_value());
        NESK_FUZZ_CHECK(sameValue(*back, value));
        if (value.is_object() || value.is_array()) {
            NESK_FUZZ_CHECK(readJson(*text, TopLevel::objectOrArray).has_value());
        }
        const auto again = pretty ? platform::writeJsonPretty(*back) : platform::writeJson(*back);
        NESK_FUZZ_CHECK(again == text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static fuzz::QuietLogSink quiet;
    static platform::ScopedService<platform::LogSink> scope(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto any = readJson(text, TopLevel::anyValue);
    const auto container = readJson(text, TopLevel::objectOrArray);
    NESK_FUZZ_CHECK(container.has_value() == (any && (any->is_object() || any->is_array())));
    if (container) {
        NESK_FUZZ_CHECK(sameValue(*container, *any));
    }
    if (any) {
        NESK_FUZZ_CHECK(writable(*any));
        checkRoundTrip(*any);
    }

    const JsonValue asString = boost::json::string(text);
    const auto written = platform::writeJson(asString);
    NESK_FUZZ_CHECK(written.has_value() == isWellFormedUtf8(text));
    NESK_FUZZ_CHECK(platform::isValidUtf8(text) == isWellFormedUtf8(text));
    if (written) {
        checkRoundTrip(asString);
    }

    for (std::size_t at = 0; at + sizeof(double) <= size && at < 8 * sizeof(double);
         at += sizeof(double)) {
        double number = 0;
        std::memcpy(&number, data + at, sizeof number);
        const JsonValue asDouble = number;
        NESK_FUZZ_CHECK(platform::writeJson(asDouble).has_value() == std::isfinite(number));
        if (std::isfinite(number)) {
            checkRoundTrip(asDouble);
        }
    }
    return 0;
}
