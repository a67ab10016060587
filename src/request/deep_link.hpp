// SPDX-License-Identifier: MIT
// Links in the Nesk application's own schemes whose query carries a download's address and
// details, and the three ways of unpacking them: for the request body (relay), the fallback
// payload and the pending record (fallback).
#pragma once

#include "platform/text/json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::request {

// The names a download's address and details go by, in a message and in a deep link's query;
// the first is the one a pending record is written with.
inline const std::initializer_list<std::string_view> kAddressNames = {"url", "link", "u"};
inline const std::initializer_list<std::string_view> kFilenameNames = {"filename", "title"};
inline const std::initializer_list<std::string_view> kCookiesNames = {"cookies"};
inline const std::initializer_list<std::string_view> kRefererNames = {"referer"};
inline const std::initializer_list<std::string_view> kUserAgentNames = {"userAgent", "ua"};
inline const std::initializer_list<std::string_view> kMimeTypeNames = {"mimeType", "mime"};

// The Nesk application's own scheme: the one a fallback link is written in, and the one doctor
// asks the desktop about.
inline constexpr std::string_view kNeskScheme = "nesk";
// Every scheme whose links carry a download: ours, and the one older extensions still send.
inline constexpr std::string_view kDeepLinkSchemes[] = {kNeskScheme, "tovrek"};

// "<scheme>://..." for a scheme of kDeepLinkSchemes, letter case counting.
[[nodiscard]] bool isDeepLink(std::string_view text);

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // absent for a piece without "="
};

enum class NameMatch { exact, caseInsensitive };

// The link's query items in query order, or none when the link is not a valid URI reference.
// Names and values are percent-decoded with "+" kept as "+". An item whose name does not decode
// to valid UTF-8 is left out; a value that does not is absent.
[[nodiscard]] std::optional<std::vector<QueryItem>> deepLinkQueryItems(std::string_view link);

// The value of the first item whose name matches any alias; that item decides even without a
// value. Absent when none matches.
[[nodiscard]] std::optional<std::string> firstQueryValue(
    const std::vector<QueryItem>& items, std::initializer_list<std::string_view> aliases,
    NameMatch match);

// Outgoing request bodies: fills url, filename, cookies and referer in place.
void unpackOutgoingDeepLink(JsonObject& body);

// At a failed connection: a new payload of url, filename, cookies and referer, or none when the
// link does not split.
[[nodiscard]] std::optional<JsonObject> unpackFallbackDeepLink(std::string_view link,
                                                               const ExtensionMessage& message);

// One download's address and the details a pending record keeps of it.
struct DownloadDetails {
    std::string url;
    std::optional<std::string> filename = {};
    std::optional<std::string> cookies = {};
    std::optional<std::string> referer = {};
    std::optional<std::string> userAgent = {};
    std::optional<std::string> mimeType = {};

    bool operator==(const DownloadDetails&) const = default;
};

// While a pending record is built from `held`, whose url is a deep link: the address the link
// carries in place of the link, and the details `held` lacks taken from the link's query.
DownloadDetails unpackPendingDeepLink(DownloadDetails held);

}  // namespace nesk::request
