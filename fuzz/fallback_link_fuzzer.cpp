// SPDX-License-Identifier: MIT
// Percent-encoding for the query and the nesk://add link. Encoding must fail exactly for text
// that is not UTF-8, leave only allowed characters and upper-case escapes, escape nothing it may
// keep, and decode back to the text; a link built from encoded text is always a valid URL, or the
// fallback would decline and the download be lost.
//
// Input: up to four parts separated by 0xFF (a byte UTF-8 never holds): the url, then the
// payload's "filename", "cookies" and "referer" as strings. A fifth part, if present, makes
// "filename" a number instead. An opener's copy of the link (built, or a deep link with the url
// part as its query) must carry neither cookies nor referer, and stay a valid URL.

#include "fallback/fallback_link.hpp"
#include "fuzz_support.hpp"
#include "request/deep_link.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace nesk;
using fallback::QueryAllowedCharacters;
using fuzz::isWellFormedUtf8;

int upperHexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes `encoded`, checking that it holds only allowed characters and upper-case escapes of
// bytes that are not allowed; none otherwise.
std::optional<std::string> strictlyDecoded(
    std::string_view encoded,
    const boost::urls::grammar::lut_chars& allowed = QueryAllowedCharacters) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c != '%') {
            if (!allowed(c)) {
                return std::nullopt;
            }
            out.push_back(c);
            continue;
        }
        if (i + 2 >= encoded.size() || upperHexDigit(encoded[i + 1]) < 0 ||
            upperHexDigit(encoded[i + 2]) < 0) {
            return std::nullopt;
        }
        const char byte = char(upperHexDigit(encoded[i + 1]) * 16 + upperHexDigit(encoded[i + 2]));
        if (allowed(byte)) {
            return std::nullopt;
        }
        out.push_back(byte);
        i += 2;
    }
    return out;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = nesk::fuzz::splitAtFF(input);

    for (const auto part : parts) {
        const auto encoded = fallback::percentEncodeForQuery(part);
        NESK_FUZZ_CHECK(encoded.has_value() == isWellFormedUtf8(part));
        if (encoded) {
            NESK_FUZZ_CHECK(strictlyDecoded(*encoded) == part);
        }
    }

    const std::string_view url = parts[0];
    JsonObject payload{{"action", "download"}, {"url", url}};
    static constexpr const char* kMembers[] = {"filename", "cookies", "referer"};
    for (std::size_t i = 0; i < 3 && i + 1 < parts.size(); ++i) {
        payload[kMembers[i]] = parts[i + 1];
    }
    if (parts.size() > 4) {
        payload["filename"] = 42;
    }

    const auto encodedURL = fallback::percentEncodeForQuery(url);
    const std::string member = encodedURL ? *encodedURL : std::string(url);
    const std::string link = fallback::buildFallbackLink(member, payload);
    const std::string start = "nesk://add?url=" + member;
    NESK_FUZZ_CHECK(link.starts_with(start));
    if (encodedURL) {
        NESK_FUZZ_CHECK(boost::urls::parse_uri(link).has_value());
    }
    // What follows the url member is one "&name=value" per member that is a string and encodes,
    // in order, each value escaped so that it can never pose as another member.
    static constexpr auto kValueAllowed =
        QueryAllowedCharacters - boost::urls::grammar::lut_chars("&=+");
    std::string expectedTail;
    std::string expectedOpenerTail;
    for (const char* name : kMembers) {
        const auto* value = payload.if_contains(name);
        if (value && value->is_string() && isWellFormedUtf8(value->get_string())) {
            expectedTail.append("&").append(name).append("=");
            const auto encoded = fallback::percentEncodeQueryValue(value->get_string());
            NESK_FUZZ_CHECK(encoded && strictlyDecoded(*encoded, kValueAllowed) ==
                                           std::string(value->get_string()));
            expectedTail.append(*encoded);
            if (std::string_view(name) == "filename") {
                expectedOpenerTail = expectedTail;
            }
        }
    }
    NESK_FUZZ_CHECK(std::string_view(link).substr(start.size()) == expectedTail);
    NESK_FUZZ_CHECK(fallback::buildFallbackLink(member, payload, fallback::LinkReader::opener) ==
                    start + expectedOpenerTail);

    const std::string deepLink = "nesk://add?" + std::string(url);
    const std::string forOpener = fallback::deepLinkForOpener(deepLink);
    if (boost::urls::parse_uri(deepLink)) {
        NESK_FUZZ_CHECK(boost::urls::parse_uri(forOpener).has_value());
    }
    if (const auto items = request::deepLinkQueryItems(forOpener)) {
        for (const auto& item : *items) {
            NESK_FUZZ_CHECK(!equalIgnoringAsciiCase(item.name, "cookies") &&
                            !equalIgnoringAsciiCase(item.name, "referer"));
        }
    }
    return 0;
}
