// SPDX-License-Identifier: MIT
// Deep-link unpacking over arbitrary links. The query items must be those a plain reading of the
// query gives; no variant may crash or hand out text that is not UTF-8; the outgoing variant
// never removes a member and touches only "url", "filename", "cookies" and "referer".
//
// Input: a flags byte, a kinds byte, then the link.
//   flags bits 0-1: prefix put before the link (0 none, 1 "nesk://", 2 "tovrek://", 3 none);
//   flags bits 2-4: whether the caller holds "filename", "cookies", "referer";
//   flags bits 5-6: whether the pending record holds a user agent, a MIME type.
//   kinds, two bits per held detail: a text, the empty text, null, a number.

#include "fuzz_support.hpp"
#include "request/deep_link.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace nesk;
using fuzz::isWellFormedUtf8;
using request::QueryItem;

constexpr std::array<const char*, 3> kDetails = {"filename", "cookies", "referer"};

bool isTouchable(std::string_view key) {
    return key == "url" || key == "filename" || key == "cookies" || key == "referer";
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Only for text of a link that parsed, where every "%" starts a two-digit escape.
std::optional<std::string> decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
            hexDigit(text[i + 2]) >= 0) {
            out.push_back(char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    if (!isWellFormedUtf8(out)) {
        return std::nullopt;
    }
    return out;
}

// The query after the first "?" up to a "#", cut at "&", each piece at its first "=".
std::vector<QueryItem> plainQueryItems(std::string_view link) {
    std::vector<QueryItem> items;
    const std::size_t hash = link.find('#');
    const std::size_t question = link.find('?');
    if (question == std::string_view::npos || question > hash) {
        return items;
    }
    const std::string_view query = link.substr(question + 1, hash - question - 1);
    if (query.empty()) {
        return items;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp - start);
        const std::size_t equals = piece.find('=');
        if (auto name = decoded(piece.substr(0, equals))) {
            QueryItem item{std::move(*name), std::nullopt};
            if (equals != std::string_view::npos) {
                item.value = decoded(piece.substr(equals + 1));
            }
            items.push_back(std::move(item));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return items;
}

JsonValue heldValue(unsigned kind, const char* detail) {
    switch (kind & 3) {
        case 0:
            return JsonValue(std::string("held ") + detail);
        case 1:
            return JsonValue("");
        case 2:
            return JsonValue(nullptr);
        default:
            return JsonValue(7);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const unsigned flags = data[0];
    const unsigned kinds = data[1];
    static constexpr const char* kPrefixes[] = {"", "nesk://", "tovrek://", ""};
    std::string link = kPrefixes[flags & 3];
    link.append(reinterpret_cast<const char*>(data + 2), size - 2);
    // Links reach the unpacking out of JSON text, so in practice they are always UTF-8.
    const bool linkIsText = isWellFormedUtf8(link);

    const auto items = request::deepLinkQueryItems(link);
    if (items) {
        const auto plain = plainQueryItems(link);
        NESK_FUZZ_CHECK(items->size() == plain.size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            NESK_FUZZ_CHECK((*items)[i].name == plain[i].name);
            NESK_FUZZ_CHECK((*items)[i].value == plain[i].value);
            NESK_FUZZ_CHECK(isWellFormedUtf8((*items)[i].name));
            NESK_FUZZ_CHECK(!(*items)[i].value || isWellFormedUtf8(*(*items)[i].value));
        }
    }

    // The message as the browser extension might send it.
    JsonObject message{{"action", "download"},
                       {"url", link},
                       {"title", "a title"},
                       {"userAgent", "an agent"},
                       {"quality", "hd"}};
    for (std::size_t i = 0; i < kDetails.size(); ++i) {
        if (flags & (4u << i)) {
            message[kDetails[i]] = heldValue(kinds >> (2 * i), kDetails[i]);
        }
    }

    // Outgoing: the body is the message without "action".
    JsonObject body = message;
    body.erase("action");
    const JsonObject before = body;
    request::unpackOutgoingDeepLink(body);
    for (const auto& member : before) {
        const JsonValue* now = body.if_contains(member.key());
        NESK_FUZZ_CHECK(now != nullptr);
        // A detail the caller holds, whatever its kind, is the caller's choice.
        if (member.key() != "url") {
            NESK_FUZZ_CHECK(*now == member.value());
        }
    }
    for (const auto& member : body) {
        const JsonValue* was = before.if_contains(member.key());
        NESK_FUZZ_CHECK(was != nullptr || isTouchable(member.key()));
        if (was == nullptr || *was != member.value()) {
            NESK_FUZZ_CHECK(member.value().is_string());
            NESK_FUZZ_CHECK(isWellFormedUtf8(member.value().get_string()));
        }
    }
    if (!items || !request::isDeepLink(link)) {
        NESK_FUZZ_CHECK(body == before);
    }
    if (linkIsText) {
        NESK_FUZZ_CHECK(platform::writeJson(body).has_value());
    }

    // Fallback: a new payload of the four members, all text.
    const auto unpacked = request::unpackFallbackDeepLink(link, message);
    NESK_FUZZ_CHECK(unpacked.has_value() == items.has_value());
    if (unpacked) {
        NESK_FUZZ_CHECK(unpacked->contains("url"));
        for (const auto& member : *unpacked) {
            NESK_FUZZ_CHECK(isTouchable(member.key()));
            NESK_FUZZ_CHECK(member.value().is_string());
            NESK_FUZZ_CHECK(isWellFormedUtf8(member.value().get_string()));
        }
    }

    // Pending: the fields a record under construction already holds stay as they are.
    std::string url = link;
    std::array<std::optional<std::string>, 5> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (flags & (4u << i)) {
            fields[i] = "held " + std::to_string(i);
        }
    }
    const auto heldFields = fields;
    auto pending = request::unpackPendingDeepLink(
        {url, fields[0], fields[1], fields[2], fields[3], fields[4]});
    url = std::move(pending.url);
    fields = {std::move(pending.filename), std::move(pending.cookies), std::move(pending.referer),
              std::move(pending.userAgent), std::move(pending.mimeType)};
    NESK_FUZZ_CHECK(url == link || (items && isWellFormedUtf8(url)));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (heldFields[i] || !items) {
            NESK_FUZZ_CHECK(fields[i] == heldFields[i]);
        }
        NESK_FUZZ_CHECK(!fields[i] || isWellFormedUtf8(*fields[i]));
    }
    return 0;
}
