// SPDX-License-Identifier: MIT
// Canonical equivalence through utf8proc's normalisation.
#include "platform/text/unicode_text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace nesk::platform {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::string> canonicalComposition(std::string_view text) {
    utf8proc_uint8_t* composed = nullptr;
    // With a length, not NUL-terminated: a JSON string may hold U+0000.
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &composed,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(composed, &std::free);
    if (length < 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
}

bool canonicallyEqual(std::string_view first, std::string_view second) {
    if (first == second) {
        return true;
    }
    // ASCII is its own normal form: most urls never reach the library.
    if (isAscii(first) && isAscii(second)) {
        return false;
    }
    const auto composedFirst = canonicalComposition(first);
    const auto composedSecond = canonicalComposition(second);
    return composedFirst && composedSecond && *composedFirst == *composedSecond;
}

}  // namespace nesk::platform
