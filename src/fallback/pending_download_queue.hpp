// SPDX-License-Identifier: MIT
// The pending-download list shared with the Nesk application: downloads the local server could
// not take, kept in the app group's defaults suite and in a JSON file in its container.
// Keeps the names of the platform the logic was written for (pending_safari_downloads,
// appGroupContainerURL): docs/design.md, "Names kept from the platform".
#pragma once

#include "platform/services/user_defaults.hpp"
#include "platform/text/json.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace nesk::fallback {

// One entry of the list: "url", "timestamp", then the details that were found.
using PendingDownloadRecord = JsonObject;

// A record whose url matches an entry stamped less than this from now is not stored again.
inline constexpr double DuplicateWindow = 8.0;

inline constexpr std::string_view kPendingDownloadsKey = "pending_safari_downloads";
inline constexpr std::string_view kPendingDownloadsFileName = "pending_safari_downloads.json";

// Records `payload` (a message, or a deep link's unpacked payload) in both stores and posts the
// change notification. True once the payload has a usable url and the defaults suite opens,
// whether or not anything was written; false, with nothing stored or posted, otherwise.
[[nodiscard]] bool queuePendingDownload(const JsonObject& payload);

// The same for many downloads at once, without the notification: one lock, one read and one
// rewrite of each store for them all. For each payload, whether it was taken (as above).
[[nodiscard]] std::vector<bool> storePendingDownloads(
    const std::vector<const JsonObject*>& payloads);
// The change notification the application listens for.
void postPendingDownloadsChanged();

// The app group's container, asked afresh on every call.
[[nodiscard]] std::optional<std::filesystem::path> appGroupContainerURL();

// The app group's defaults suite in its container, looked up by the caller; none (null) when
// the suite refuses.
std::shared_ptr<platform::UserDefaults> sharedDefaults(const std::filesystem::path& container);

// The stored array's elements in order; none when any of them is not an object.
[[nodiscard]] std::optional<std::vector<JsonObject>> toRecordList(const JsonArray& stored);
// The same, taking the elements over instead of copying them.
[[nodiscard]] std::optional<std::vector<JsonObject>> toRecordList(JsonArray&& stored);

// Whether an entry with this url (under Unicode canonical equivalence) is stamped strictly less
// than DuplicateWindow from now, either side. An entry without a numeric timestamp counts as
// stamped at 0.
[[nodiscard]] bool isRecentDuplicate(const std::vector<JsonObject>& list, std::string_view url,
                                     double now);

}  // namespace nesk::fallback
