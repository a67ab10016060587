// SPDX-License-Identifier: MIT
// What the fuzz targets share: checks that abort with the failed property, a splitter of inputs,
// an independent UTF-8 test and a strict value comparison to judge the code's output by, and a
// log sink that keeps the fuzzer's output readable.
#pragma once

#include "platform/logs/log.hpp"
#include "platform/text/json.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace nesk::fuzz {

[[noreturn]] inline void failed(const char* property, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, property);
    std::abort();
}

// Checked in every build type: these are the properties, not debugging aids.
#define NESK_FUZZ_CHECK(condition) \
    ((condition) ? void() : ::nesk::fuzz::failed(#condition, __FILE__, __LINE__))

// The input cut at each 0xFF byte (which no UTF-8 text holds) into the pieces a target needs.
inline std::vector<std::string_view> splitAtFF(std::string_view input) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\xFF', start);
        parts.push_back(input.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Well-formed UTF-8 by Unicode's table of well-formed byte sequences. Written apart from the
// product's own check so that a fault there cannot hide one here.
inline bool isWellFormedUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const auto inRange = [&](std::size_t at, unsigned lowest, unsigned highest) {
        return at < size && bytes[at] >= lowest && bytes[at] <= highest;
    };
    std::size_t i = 0;
    while (i < size) {
        const unsigned lead = bytes[i];
        if (lead <= 0x7F) {
            i += 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            if (!inRange(i + 1, 0x80, 0xBF)) {
                return false;
            }
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned high = lead == 0xED ? 0x9F : 0xBF;
            if (!inRange(i + 1, low, high) || !inRange(i + 2, 0x80, 0xBF)) {
                return false;
            }
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
            if (!inRange(i + 1, low, high) || !inRange(i + 2, 0x80, 0xBF) ||
                !inRange(i + 3, 0x80, 0xBF)) {
                return false;
            }
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Stricter than the library's ==: kinds must agree, -0.0 is not 0.0, and member order counts.
inline bool sameValue(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case boost::json::kind::double_:
            return std::bit_cast<std::uint64_t>(a.get_double()) ==
                   std::bit_cast<std::uint64_t>(b.get_double());
        case boost::json::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size()) {
                return false;
            }
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!sameValue(x[i], y[i])) {
                    return false;
                }
            }
            return true;
        }
        case boost::json::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            if (x.size() != y.size()) {
                return false;
            }
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->key() != j->key() || !sameValue(i->value(), j->value())) {
                    return false;
                }
            }
            return true;
        }
        default:
            return a == b;
    }
}

class QuietLogSink final : public platform::LogSink {
  public:
    void write(const platform::LogEntry&) override {}
};

}  // namespace nesk::fuzz
