// SPDX-License-Identifier: MIT
// Appending one download to both pending stores under the group lock, and the list rules.
// Keeps the names of the platform the logic was written for (pending_safari_downloads,
// appGroupContainerURL): docs/design.md, "Names kept from the platform".
#include "fallback/pending_download_queue.hpp"

#include "build_settings.hpp"
#include "platform/logs/log.hpp"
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

// A record to add, and the url it is looked up by.
struct NewRecord {
    std::string url;
    PendingDownloadRecord record;
};

// A stored list and whether what was stored could be read as one.
struct StoredList {
    std::vector<JsonObject> records;
    bool unreadable = false;  // something was there, but not a list of records
};

// Takes the records over rather than copying them: the list may be long. The list is made in
// the records' storage, or each would be copied into it.
JsonArray toJsonList(std::vector<JsonObject>&& records) {
    JsonArray list(records.empty() ? boost::json::storage_ptr() : records.front().storage());
    list.reserve(records.size());
    for (auto& entry : records) {
        list.emplace_back(std::move(entry));
    }
    return list;
}

// Adds each new record the list does not hold yet (a recent one with the same url); true when
// any was added.
bool addRecords(std::vector<JsonObject>& records, const std::vector<NewRecord>& batch, double now) {
    bool added = false;
    for (const auto& next : batch) {
        if (!isRecentDuplicate(records, next.url, now)) {
            records.push_back(next.record);
            added = true;
        }
    }
    return added;
}

const platform::Logger& storesLog() {
    static const platform::Logger logger(std::string(settings::kBundleIdentifier), "pending");
    return logger;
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
                      const std::optional<JsonValue>& unreadable,
                      const std::vector<NewRecord>& batch, double now) {
    if (!addRecords(records, batch, now)) {
        return;
    }
    // Kept under a key of its own before the list replaces it.
    if (unreadable && !defaults.setObjectForKey(*unreadable, asideKey(defaults, now))) {
        return;
    }
    if (!defaults.setObjectForKey(toJsonList(std::move(records)), kPendingDownloadsKey)) {
        storesLog().error(
            "The defaults suite could not be read or written; the list file "
            "alone holds the new downloads");
    }
}

// None when the file is there but could not be held in memory this time: then the step leaves
// it alone. Anything else that cannot be read (past the read cap too) is set aside and replaced.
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

// The file step asks for the container afresh: it may have gone since the defaults step, or
// its name may have been given to another folder (then nothing is written).
void appendToFile(const platform::OpenContainer& opened, const std::vector<NewRecord>& batch,
                  double now) {
    const auto container = appGroupContainerURL();
    if (!container || !opened.stillNamedBy(*container)) {
        return;
    }
    const auto file = opened.inside() / std::string(kPendingDownloadsFileName);
    auto read = readListFile(file);
    if (!read) {
        storesLog().error(
            "Memory could not hold the pending list file; it is left as it is and "
            "the defaults suite alone holds the new downloads");
        return;
    }
    StoredList& stored = *read;
    if (!addRecords(stored.records, batch, now)) {
        return;
    }
    const auto text = platform::writeJsonPretty(toJsonList(std::move(stored.records)));
    if (!text) {
        return;
    }
    if (stored.unreadable) {
        if (const auto notKept = platform::setAsideUnreadable(
                file, platform::utcStamp(platform::service<platform::Clock>().now()))) {
            storesLog().error(
                "The pending list file could not be read or kept aside; the "
                "defaults suite alone holds the new downloads");
            return;
        }
        storesLog().error(
            "The pending list file could not be read (not a list, or past the "
            "read cap); it is kept beside it as .unreadable-<time> and a new list "
            "begun");
    }
    // A failed write leaves the old file whole; the next append writes the list again.
    if (platform::writeWholeFileAtomically(file, *text)) {
        storesLog().error(
            "The pending list file could not be written; the defaults suite alone "
            "holds the new downloads");
    }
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

std::vector<bool> storePendingDownloads(const std::vector<const JsonObject*>& payloads) {
    std::vector<bool> taken(payloads.size(), false);
    // One look-up and one opening of the container serve the suite, the lock and the whole
    // batch; everything below is done inside the directory opened.
    const auto named = appGroupContainerURL();
    const auto opened = named ? platform::OpenContainer::open(*named) : std::nullopt;
    const auto defaults = opened ? sharedDefaults(opened->inside()) : nullptr;
    if (!defaults) {
        return taken;
    }
    const std::filesystem::path& container = opened->inside();
    auto& clock = platform::service<platform::Clock>();
    std::vector<NewRecord> batch;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const JsonObject& payload = *payloads[i];
        auto url = firstString(payload, {"url"});
        if (!url || url->empty()) {
            continue;
        }
        auto details = detailsOf(payload, std::move(*url));
        if (request::isDeepLink(details.url)) {
            details = request::unpackPendingDeepLink(std::move(details));
        }
        if (details.url.empty() || request::isDeepLink(details.url)) {
            continue;
        }
        taken[i] = true;
        batch.push_back({details.url, recordFor(details, payload, clock.now())});
    }
    if (batch.empty()) {
        return taken;
    }

    // Held from reading the defaults list to the end of the file step, so that appends from
    // other host processes are not lost between a read and its write.
    const auto lock = platform::AppGroupLock::acquire(container);
    if (lock.held()) {
        sweepStaleTemporaries(container);
    }
    const double now = clock.now();
    // A store memory cannot hold this time is left as it is; the downloads are still linked
    // and replied to.
    try {
        DefaultsList stored = readDefaultsList(*defaults);
        appendToDefaults(*defaults, stored.records, stored.unreadable, batch, now);
    } catch (const std::bad_alloc&) {
    }
    try {
        appendToFile(*opened, batch, now);
    } catch (const std::bad_alloc&) {
    }
    return taken;
}

bool queuePendingDownload(const JsonObject& payload) {
    if (!storePendingDownloads({&payload}).front()) {
        return false;
    }
    postPendingDownloadsChanged();
    return true;
}

void postPendingDownloadsChanged() {
    platform::service<platform::NotifyCenter>().postNotification(
        settings::kPendingDownloadsChangedNotification);
}

}  // namespace nesk::fallback
