// SPDX-License-Identifier: MIT
// Percent-encoding for the fallback link's query and the link itself.
#include "fallback/fallback_link.hpp"

#include "request/deep_link.hpp"

#include <boost/url/encode.hpp>

#include <cctype>
#include <initializer_list>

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

// A query item's name as the application compares it: percent-decoded, in lower case.
std::string decodedLowerName(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%' && i + 2 < name.size() &&
            std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
            c = static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

bool isSecretItem(std::string_view piece) {
    const std::string name = decodedLowerName(piece.substr(0, piece.find('=')));
    return name == "cookies" || name == "referer";
}

}  // namespace

std::optional<std::string> percentEncodeForQuery(std::string_view text) {
    return encodeWith(text, QueryAllowedCharacters);
}

std::optional<std::string> percentEncodeQueryValue(std::string_view text) {
    return encodeWith(text, kQueryValueAllowedCharacters);
}

std::string buildFallbackLink(std::string_view urlMember, const JsonObject& payload,
                              LinkReader reader) {
    static constexpr std::initializer_list<const char*> kEveryMember = {"filename", "cookies",
                                                                        "referer"};
    static constexpr std::initializer_list<const char*> kOpenerMembers = {"filename"};
    std::string link = std::string(request::kNeskScheme) + "://add?url=";
    link.append(urlMember);
    for (const char* member : reader == LinkReader::extension ? kEveryMember : kOpenerMembers) {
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

std::string deepLinkForOpener(std::string_view deepLink) {
    const auto queryStart = deepLink.find('?');
    if (queryStart == std::string_view::npos) {
        return std::string(deepLink);
    }
    const auto fragmentStart = deepLink.find('#', queryStart);
    const std::string_view query = deepLink.substr(
        queryStart + 1, fragmentStart == std::string_view::npos ? std::string_view::npos
                                                                : fragmentStart - queryStart - 1);
    std::string kept;
    bool keptAny = false;
    std::size_t start = 0;
    for (;;) {
        const auto end = query.find('&', start);
        const auto piece = query.substr(start, end == std::string_view::npos ? end : end - start);
        if (!isSecretItem(piece)) {
            kept.append(keptAny ? "&" : "").append(piece);
            keptAny = true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    std::string link(deepLink.substr(0, queryStart));
    if (keptAny) {
        link.append("?").append(kept);
    }
    if (fragmentStart != std::string_view::npos) {
        link.append(deepLink.substr(fragmentStart));
    }
    return link;
}

}  // namespace nesk::fallback
