// The nesk://add link that hands one download to the Nesk application.
#pragma once

#include "platform/json.hpp"

#include <boost/url/grammar/lut_chars.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nesk::fallback {

// What a URL query may hold unescaped: letters, digits, the unreserved marks, the
// sub-delimiters, ":", "@", "/" and "?".
inline constexpr boost::urls::grammar::lut_chars QueryAllowedCharacters(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?");

// Every other byte of the UTF-8 text as %XX (upper-case hex); none for text that is not UTF-8.
std::optional<std::string> percentEncodeForQuery(std::string_view text);

// The same for a member value after the url: its own "&", "=" and "+" are escaped too, so a
// file name, cookie or referer can neither end its member nor pose as another one.
std::optional<std::string> percentEncodeQueryValue(std::string_view text);

// "nesk://add?url=" + urlMember, then "&filename=", "&cookies=", "&referer=" for each of those
// payload members that is a string and encodes.
std::string buildFallbackLink(std::string_view urlMember, const JsonObject& payload);

}  // namespace nesk::fallback
