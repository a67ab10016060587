// SPDX-License-Identifier: MIT
// Appending one download to both pending stores under the group lock, and the list rules.
// Keeps the names of the platform the logic was written for (pending_safari_downloads,
// appGroupContainerURL): docs/design.md, "Names kept from the platform".
#include "fallback/pending_download_queue.hpp"

#include "build_settings.hpp"
#include "platform/services.hpp"
#include "platform/services/app_group_container.hpp"
#include "platform/services/app_group_lock.hpp"
#include "platform/services/clock.hpp"
#include "platform/services/notify_center.hpp"
#include "platform/system/file_store.hpp"
#include "platform/text/unicode_text.hpp"
#include "request/deep_link.hpp"

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace nesk::fallback {

namespace {

using OptionalText = std::optional<std::string>;

// The first of `keys` whose member is a string; a member of another type counts as absent.
OptionalText firstString(const JsonObject& payload, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        if (const JsonValue* value = payload.if_contains(key); value && value->is_string()) {
            return std::string(value->get_string());
        }
    }
    return std::nullopt;
}

OptionalText nonEmptyString(const JsonObject& payload, std::string_view key) {
    auto text = firstString(payload, {key});
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

// What a pending record keeps of the payload, before any deep link in its url is unpacked.
request::DownloadDetails detailsOf(const JsonObject& payload, std::string url) {
    return {
        std::move(url),
        firstString(payload, request::kFilenameNames),
        firstString(payload, request::kCookiesNames),
        firstString(payload, request::kRefererNames),
        firstString(payload, request::kUserAgentNames),
        firstString(payload, request::kMimeTypeNames),
    };
}

// "url", "timestamp", the details that are known, then "quality" and "action" when not empty.
PendingDownloadRecord recordFor(const request::DownloadDetails& details, const JsonObject& payload,
                                double timestamp) {
    PendingDownloadRecord record;
    record["url"] = details.url;
    record["timestamp"] = timestamp;
    const std::pair<std::string_view, const OptionalText&> known[] = {
        {"filename", details.filename}, {"cookies", details.cookies},
        {"referer", details.referer},   {"userAgent", details.userAgent},
        {"mimeType", details.mimeType},
    };
    for (const auto& [key, value] : known) {
        if (value) {
            record[key] = *value;
        }
    }
    for (const auto key : {"quality", "action"}) {
        if (auto value = nonEmptyString(payload, key)) {
            record[key] = *value;
        }
    }
    return record;
}

// The defaults' list, and what was stored under its key when that is not a list of records.
struct DefaultsList {
    std::vector<JsonObject> records;
    std::optional<JsonValue> unreadable;
};

DefaultsList readDefaultsList(platform::UserDefaults& defaults) {
    if (auto stored = defaults.arrayForKey(kPendingDownloadsKey)) {
        if (auto records = toRecordList(std::move(*stored))) {
            return {std::move(*records), std::nullopt};
        }
    }
    return {{}, defaults.objectForKey(kPendingDownloadsKey)};
}

// A stored list and whether what was stored could be read as one.
struct StoredList {
    std::vector<JsonObject> records;
    bool unreadable = false;  // something was there, but not a list of records
};

// Takes the records over rather than copying them: the list may be long. The list is made in
// the records' storage, or each would be copied into it.
JsonArray withRecord(std::vector<JsonObject>&& records, const PendingDownloadRecord& record) {
    JsonArray list(records.empty() ? boost::json::storage_ptr() : records.front().storage());
    list.reserve(records.size() + 1);
    for (auto& entry : records) {
        list.emplace_back(std::move(entry));
    }
    list.emplace_back(record);
    return list;
}

// A key beside the list that says what it holds, not yet used in the suite.
std::string asideKey(platform::UserDefaults& defaults, double now) {
    const std::string base =
        std::string(kPendingDownloadsKey) + ".unreadable-" + platform::utcStamp(now);
    std::string key = base;
    for (int attempt = 1; defaults.objectForKey(key); ++attempt) {
        key = base + "-" + std::to_string(attempt);
    }
    return key;
}

// `unreadable` is what was stored under the key when it could not be read as a list of records.
void appendToDefaults(platform::UserDefaults& defaults, std::vector<JsonObject>& records,
                      const std::optional<JsonValue>& unreadable, std::string_view url,
                      const PendingDownloadRecord& record, double now) {
    if (isRecentDuplicate(records, url, now)) {
        return;
    }
    // Kept under a key of its own before the list replaces it.
    if (unreadable && !defaults.setObjectForKey(*unreadable, asideKey(defaults, now))) {
        return;
    }
    defaults.setObjectForKey(withRecord(std::move(records), record), kPendingDownloadsKey);
}

// None when the file is there but could not be held in memory this time: then the step leaves
// it alone. Anything else that cannot be read is set aside and replaced.
std::optional<StoredList> readListFile(const std::filesystem::path& file) {
    std::error_code error;
    const auto text = platform::readWholeFile(file, error, platform::kStoreFileRules);
    if (!text) {
        if (error == std::errc::not_enough_memory) {
            return std::nullopt;
        }
        return StoredList{.records = {},
                          .unreadable = error != std::errc::no_such_file_or_directory};
    }
    auto parsed =
        platform::readJson(*text, platform::TopLevel::objectOrArray, platform::makeDocumentArena());
    if (parsed && parsed->is_array()) {
        if (auto records = toRecordList(std::move(parsed->get_array()))) {
            return StoredList{.records = std::move(*records), .unreadable = false};
        }
    }
    return StoredList{.records = {}, .unreadable = true};
}

// The file step asks for the container afresh: it may have gone since the defaults step.
void appendToFile(std::string_view url, const PendingDownloadRecord& record, double now) {
    const auto container = appGroupContainerURL();
    if (!container) {
        return;
    }
    const auto file = *container / std::string(kPendingDownloadsFileName);
    auto read = readListFile(file);
    if (!read) {
        return;
    }
    StoredList& stored = *read;
    if (isRecentDuplicate(stored.records, url, now)) {
        return;
    }
    const auto text = platform::writeJsonPretty(withRecord(std::move(stored.records), record));
    if (!text) {
        return;
    }
    if (stored.unreadable) {
        if (const auto notKept = platform::setAsideUnreadable(
                file, platform::utcStamp(platform::service<platform::Clock>().now()))) {
            return;
        }
    }
    // The file is the second copy, beside the defaults suite, which already holds the record; a
    // failed write leaves the old file whole, and the reply does not wait on it: there is no one
    // to tell, and the next append writes the list again.
    static_cast<void>(platform::writeWholeFileAtomically(file, *text));
}

// A host killed while it rewrote a store leaves its temporary copy, cookies and all; only a
// holder of the lock can tell such a copy from a live writer's, by its age.
void sweepStaleTemporaries(const std::filesystem::path& container) {
    constexpr std::chrono::seconds kStale{60};
    platform::sweepStaleTemporaries(container / std::string(kPendingDownloadsFileName), kStale);
    platform::sweepStaleTemporaries(
        platform::UserDefaults::suiteFile(container, settings::kAppGroupIdentifier), kStale);
}

}  // namespace

std::optional<std::filesystem::path> appGroupContainerURL() {
    return platform::service<platform::FileManager>()
        .containerURLForSecurityApplicationGroupIdentifier(settings::kAppGroupIdentifier);
}

std::shared_ptr<platform::UserDefaults> sharedDefaults(const std::filesystem::path& container) {
    return platform::UserDefaults::inContainer(container, settings::kAppGroupIdentifier);
}

std::optional<std::vector<JsonObject>> toRecordList(const JsonArray& stored) {
    return toRecordList(JsonArray(stored));
}

std::optional<std::vector<JsonObject>> toRecordList(JsonArray&& stored) {
    std::vector<JsonObject> records;
    records.reserve(stored.size());
    for (auto& element : stored) {
        if (!element.is_object()) {
            return std::nullopt;
        }
        records.push_back(std::move(element.get_object()));
    }
    return records;
}

bool isRecentDuplicate(const std::vector<JsonObject>& list, std::string_view url, double now) {
    for (const auto& entry : list) {
        double stamp = 0;
        if (const JsonValue* timestamp = entry.if_contains("timestamp");
            timestamp && timestamp->is_number()) {
            stamp = timestamp->to_number<double>();
        }
        // NaN compares false, so a difference that is not a number is no match. The time comes
        // first: only the few recent entries have their url normalised.
        if (!(std::abs(now - stamp) < DuplicateWindow)) {
            continue;
        }
        const JsonValue* entryURL = entry.if_contains("url");
        if (entryURL != nullptr && entryURL->is_string() &&
            platform::canonicallyEqual(entryURL->get_string(), url)) {
            return true;
        }
    }
    return false;
}

bool queuePendingDownload(const JsonObject& payload) {
    auto url = firstString(payload, {"url"});
    if (!url || url->empty()) {
        return false;
    }
    // The defaults step: one look-up of the container serves the suite and the lock.
    const auto container = appGroupContainerURL();
    const auto defaults = container ? sharedDefaults(*container) : nullptr;
    if (!defaults) {
        return false;
    }
    auto details = detailsOf(payload, std::move(*url));
    if (request::isDeepLink(details.url)) {
        details = request::unpackPendingDeepLink(std::move(details));
    }
    if (details.url.empty() || request::isDeepLink(details.url)) {
        return false;
    }

    {
        // Held from reading the defaults list to the end of the file step, so that appends from
        // other host processes are not lost between a read and its write.
        const auto lock = platform::AppGroupLock::acquire(*container);
        if (lock.held()) {
            sweepStaleTemporaries(*container);
        }

        auto& clock = platform::service<platform::Clock>();
        const PendingDownloadRecord record = recordFor(details, payload, clock.now());
        const double now = clock.now();

        // A store memory cannot hold this time is left as it is; the download is still linked
        // and replied to.
        try {
            DefaultsList stored = readDefaultsList(*defaults);
            appendToDefaults(*defaults, stored.records, stored.unreadable, details.url, record,
                             now);
        } catch (const std::bad_alloc&) {
        }
        try {
            appendToFile(details.url, record, now);
        } catch (const std::bad_alloc&) {
        }
    }

    platform::service<platform::NotifyCenter>().postNotification(
        settings::kPendingDownloadsChangedNotification);
    return true;
}

}  // namespace nesk::fallback
