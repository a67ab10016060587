#include "fallback/fallback_link.hpp"

#include <boost/url/encode.hpp>

namespace nesk::fallback {

std::optional<std::string> percentEncodeForQuery(std::string_view text) {
    if (!platform::isValidUtf8(text)) {
        return std::nullopt;
    }
    return boost::urls::encode(text, QueryAllowedCharacters);
}

std::string buildFallbackLink(std::string_view urlMember, const JsonObject& payload) {
    std::string link = "nesk://add?url=";
    link.append(urlMember);
    for (const char* member : {"filename", "cookies", "referer"}) {
        const auto* value = payload.if_contains(member);
        if (value == nullptr || !value->is_string()) {
            continue;
        }
        if (auto encoded = percentEncodeForQuery(value->get_string())) {
            link.append("&").append(member).append("=").append(*encoded);
        }
    }
    return link;
}

}  // namespace nesk::fallback
