// Percent-encoding for the fallback link's query and the link itself.
#include "fallback/fallback_link.hpp"

#include <boost/url/encode.hpp>

namespace nesk::fallback {
namespace {

constexpr boost::urls::grammar::lut_chars kQueryValueAllowedCharacters =
    QueryAllowedCharacters - boost::urls::grammar::lut_chars("&=+");

std::optional<std::string> encodeWith(std::string_view text,
                                      const boost::urls::grammar::lut_chars& allowed) {
    if (!platform::isValidUtf8(text)) {
        return std::nullopt;
    }
    return boost::urls::encode(text, allowed);
}

}  // namespace

std::optional<std::string> percentEncodeForQuery(std::string_view text) {
    return encodeWith(text, QueryAllowedCharacters);
}

std::optional<std::string> percentEncodeQueryValue(std::string_view text) {
    return encodeWith(text, kQueryValueAllowedCharacters);
}

std::string buildFallbackLink(std::string_view urlMember, const JsonObject& payload) {
    std::string link = "nesk://add?url=";
    link.append(urlMember);
    for (const char* member : {"filename", "cookies", "referer"}) {
        const auto* value = payload.if_contains(member);
        if (value == nullptr || !value->is_string()) {
            continue;
        }
        if (auto encoded = percentEncodeQueryValue(value->get_string())) {
            link.append("&").append(member).append("=").append(*encoded);
        }
    }
    return link;
}

}  // namespace nesk::fallback
