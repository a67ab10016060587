// SPDX-License-Identifier: MIT
// The nesk://add link that hands one download to the Nesk application.
#pragma once

#include "platform/text/json.hpp"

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
[[nodiscard]] std::optional<std::string> percentEncodeForQuery(std::string_view text);

// The same for a member value after the url: its own "&", "=" and "+" are escaped too, so a
// file name, cookie or referer can neither end its member nor pose as another one.
[[nodiscard]] std::optional<std::string> percentEncodeQueryValue(std::string_view text);

// Who reads a link. The extension gets it over the browser's private pipe, with every member.
// An opener gets it on a command line, which every user of the machine can read in
// /proc/PID/cmdline for the life of the opener and of the handler it starts: its copy leaves
// out "cookies" (a session) and "referer" (a page address, which may carry tokens and tells
// where the user has been). The Nesk application finds both in the pending record of the same
// download.
enum class LinkReader { extension, opener };

// "nesk://add?url=" + urlMember, then "&filename=", "&cookies=", "&referer=" for each of those
// payload members that is a string and encodes (for an opener, "&filename=" only).
std::string buildFallbackLink(std::string_view urlMember, const JsonObject& payload,
                              LinkReader reader = LinkReader::extension);

// A deep link as the extension sent it, for an opener: its query items named "cookies" or
// "referer" (percent-decoded, letter case ignored, as the application reads them) taken out,
// everything else as it was.
std::string deepLinkForOpener(std::string_view deepLink);

}  // namespace nesk::fallback
