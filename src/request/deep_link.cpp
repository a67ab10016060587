// SPDX-License-Identifier: MIT
// Query items of deep links, matched by name aliases, and the three unpackings.
#include "request/deep_link.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace nesk::request {
namespace {

constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool namesMatch(std::string_view name, std::string_view sought, NameMatch match) {
    if (match == NameMatch::exact) {
        return name == sought;
    }
    return std::ranges::equal(name, sought,
                              [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

std::optional<std::string> percentDecoded(boost::urls::pct_string_view encoded) {
    // The query of these links is not form data: a "+" is a plus sign, never a blank.
    boost::urls::encoding_opts options;
    options.space_as_plus = false;
    std::string decoded = encoded.decode(options);
    if (!platform::isValidUtf8(decoded)) {
        return std::nullopt;
    }
    return decoded;
}

struct Aliases {
    const char* member;
    std::initializer_list<std::string_view> names;
};

}  // namespace

bool isDeepLink(std::string_view text) {
    return std::ranges::any_of(kDeepLinkSchemes, [&](std::string_view scheme) {
        return text.starts_with(scheme) && text.substr(scheme.size()).starts_with("://");
    });
}

std::optional<std::vector<QueryItem>> deepLinkQueryItems(std::string_view link) {
    const auto parsed = boost::urls::parse_uri_reference(link);
    if (!parsed) {
        return std::nullopt;
    }
    std::vector<QueryItem> items;
    // An empty query reads as one empty item; it holds none.
    if (!parsed->has_query() || parsed->encoded_query().empty()) {
        return items;
    }
    for (const auto param : parsed->encoded_params()) {
        auto name = percentDecoded(param.key);
        // No sought name can equal it, and a listed name should always be text.
        if (!name) {
            continue;
        }
        QueryItem item{std::move(*name), std::nullopt};
        if (param.has_value) {
            item.value = percentDecoded(param.value);
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::string> firstQueryValue(const std::vector<QueryItem>& items,
                                           std::initializer_list<std::string_view> aliases,
                                           NameMatch match) {
    for (const auto& item : items) {
        const bool matches = std::ranges::any_of(
            aliases, [&](std::string_view alias) { return namesMatch(item.name, alias, match); });
        if (matches) {
            return item.value;
        }
    }
    return std::nullopt;
}

void unpackOutgoingDeepLink(JsonObject& body) {
    const auto* url = body.if_contains("url");
    if (url == nullptr || !url->is_string() || !isDeepLink(url->get_string())) {
        return;
    }
    const auto items = deepLinkQueryItems(url->get_string());
    if (!items) {
        return;
    }
    constexpr auto match = NameMatch::caseInsensitive;
    if (auto address = firstQueryValue(*items, kAddressNames, match)) {
        body["url"] = *address;
    }
    const Aliases details[] = {
        {"filename", kFilenameNames},
        {"cookies", kCookiesNames},
        {"referer", kRefererNames},
    };
    for (const auto& detail : details) {
        // Any member of that name, null or number included, is the sender's choice and stays.
        if (body.contains(detail.member)) {
            continue;
        }
        if (auto value = firstQueryValue(*items, detail.names, match)) {
            body[detail.member] = *value;
        }
    }
}

std::optional<JsonObject> unpackFallbackDeepLink(std::string_view link,
                                                 const ExtensionMessage& message) {
    const auto items = deepLinkQueryItems(link);
    if (!items) {
        return std::nullopt;
    }
    constexpr auto match = NameMatch::exact;
    JsonObject payload;
    payload["url"] = firstQueryValue(*items, {"url"}, match).value_or(std::string(link));
    for (const char* member : {"filename", "cookies", "referer"}) {
        if (auto value = firstQueryValue(*items, {member}, match)) {
            payload[member] = *value;
        } else if (const auto* held = message.if_contains(member); held && held->is_string()) {
            payload[member] = held->get_string();
        }
    }
    return payload;
}

DownloadDetails unpackPendingDeepLink(DownloadDetails held) {
    const auto items = deepLinkQueryItems(held.url);
    if (!items) {
        return held;
    }
    constexpr auto match = NameMatch::caseInsensitive;
    if (auto address = firstQueryValue(*items, kAddressNames, match)) {
        held.url = std::move(*address);
    }
    const auto fill = [&](std::optional<std::string>& field,
                          std::initializer_list<std::string_view> aliases) {
        if (!field) {
            field = firstQueryValue(*items, aliases, match);
        }
    };
    fill(held.filename, kFilenameNames);
    fill(held.cookies, kCookiesNames);
    fill(held.referer, kRefererNames);
    fill(held.userAgent, kUserAgentNames);
    fill(held.mimeType, kMimeTypeNames);
    return held;
}

}  // namespace nesk::request
