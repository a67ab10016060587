// SPDX-License-Identifier: MIT
// The pending-download queue over whatever its two stores hold, with real files in a temporary
// container. Whatever was stored must survive an append: entries of a readable list carried over
// unchanged, other defaults keys kept, and anything unreadable kept aside byte for byte.
//
// Input: a flags byte, then up to three parts separated by 0xFF (a byte UTF-8 never holds): the
// pending file's contents, the defaults suite file's contents, and the payload JSON (anything but
// an object stands for a plain download of https://example.com/a).
//   flags bit 0: the pending file exists; bit 1: the defaults suite file exists.

#include "build_settings.hpp"
#include "fallback/pending_download_queue.hpp"
#include "fuzz_support.hpp"
#include "platform/services.hpp"
#include "platform/services/clock.hpp"
#include "platform/services/notify_center.hpp"
#include "platform/system/file_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace nesk;
using fuzz::sameValue;
namespace fs = std::filesystem;

constexpr double kNow = 1713456789.5;

class FixedClock final : public platform::Clock {
  public:
    double now() override { return kNow; }
};

// No session bus is wanted here; the notification is not what is being fuzzed.
class SilentNotifyCenter final : public platform::NotifyCenter {
  public:
    void postNotification(std::string_view) override {}
};

FixedClock fixedClock;
SilentNotifyCenter silentNotifyCenter;
fs::path dataHome;

void removeDataHome() {
    std::error_code ignored;
    fs::remove_all(dataHome, ignored);
}

void writeFile(const fs::path& file, std::string_view contents) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(contents.data(), std::streamsize(contents.size()));
}

std::optional<std::string> contentsOf(const fs::path& file) {
    std::error_code error;
    return platform::readWholeFile(file, error);
}

// The files kept aside beside `file`, with their contents.
std::vector<std::string> keptAside(const fs::path& file) {
    std::vector<std::string> kept;
    const std::string prefix = file.filename().string() + ".unreadable-";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            kept.push_back(contentsOf(entry.path()).value_or("<unreadable>"));
        }
    }
    return kept;
}

std::optional<JsonArray> recordArray(const std::optional<JsonValue>& value) {
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    for (const auto& element : value->get_array()) {
        if (!element.is_object()) {
            return std::nullopt;
        }
    }
    return value->get_array();
}

// `after` is `before` with at most one entry added at the end.
bool carriedOver(const JsonArray& before, const JsonArray& after) {
    if (after.size() != before.size() && after.size() != before.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (!sameValue(before[i], after[i])) {
            return false;
        }
    }
    return true;
}

// The pending file: a readable list lengthened, anything else kept aside before it is replaced.
void checkPendingFile(const fs::path& file, const std::optional<std::string_view>& before) {
    const auto now = contentsOf(file);
    const auto aside = keptAside(file);
    if (!before) {
        NESK_FUZZ_CHECK(aside.empty());
        if (now) {
            const auto list = recordArray(platform::readJson(*now));
            NESK_FUZZ_CHECK(list && list->size() == 1);
        }
        return;
    }
    NESK_FUZZ_CHECK(now.has_value());
    if (*now == *before) {
        NESK_FUZZ_CHECK(aside.empty());
        return;
    }
    const auto list = recordArray(platform::readJson(*now));
    NESK_FUZZ_CHECK(list.has_value());
    if (const auto stored = recordArray(platform::readJson(*before))) {
        NESK_FUZZ_CHECK(aside.empty());
        NESK_FUZZ_CHECK(list->size() == stored->size() + 1 && carriedOver(*stored, *list));
    } else {
        NESK_FUZZ_CHECK(aside.size() == 1 && aside.front() == *before);
        NESK_FUZZ_CHECK(list->size() == 1);
    }
}

// The defaults suite: its other keys kept, its list lengthened, an unreadable list value kept
// under a key of its own, and a file that is no object kept aside.
void checkDefaultsFile(const fs::path& file, const std::optional<std::string_view>& before) {
    const std::string listKey(fallback::kPendingDownloadsKey);
    const std::string asideKeyPrefix = listKey + ".unreadable-";
    const auto now = contentsOf(file);
    const auto aside = keptAside(file);
    const auto storedRoot = before ? platform::readJson(*before) : std::nullopt;
    const bool storedIsObject = storedRoot && storedRoot->is_object();

    if (before && now && *now == *before) {
        NESK_FUZZ_CHECK(aside.empty());
        return;
    }
    if (before && !storedIsObject) {
        NESK_FUZZ_CHECK(aside.size() == 1 && aside.front() == *before);
    } else {
        NESK_FUZZ_CHECK(aside.empty());
    }
    if (!now) {
        NESK_FUZZ_CHECK(!before);
        return;
    }
    const auto root = platform::readJson(*now);
    NESK_FUZZ_CHECK(root && root->is_object());
    const JsonObject& after = root->get_object();
    const JsonObject stored = storedIsObject ? storedRoot->get_object() : JsonObject();

    for (const auto& member : stored) {
        if (member.key() == listKey) {
            continue;
        }
        const JsonValue* kept = after.if_contains(member.key());
        NESK_FUZZ_CHECK(kept != nullptr && sameValue(*kept, member.value()));
    }
    std::vector<const JsonValue*> newAsideValues;
    for (const auto& member : after) {
        if (member.key() == listKey || stored.contains(member.key())) {
            continue;
        }
        NESK_FUZZ_CHECK(std::string_view(member.key()).starts_with(asideKeyPrefix));
        newAsideValues.push_back(&member.value());
    }

    const JsonValue* storedList = stored.if_contains(listKey);
    const auto list = recordArray(
        after.contains(listKey) ? std::optional<JsonValue>(after.at(listKey)) : std::nullopt);
    NESK_FUZZ_CHECK(list.has_value());
    if (storedList == nullptr) {
        NESK_FUZZ_CHECK(newAsideValues.empty() && list->size() == 1);
    } else if (const auto records = recordArray(*storedList)) {
        NESK_FUZZ_CHECK(newAsideValues.empty());
        NESK_FUZZ_CHECK(list->size() == records->size() + 1 && carriedOver(*records, *list));
    } else {
        NESK_FUZZ_CHECK(newAsideValues.size() == 1 &&
                        sameValue(*newAsideValues.front(), *storedList));
        NESK_FUZZ_CHECK(list->size() == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static fuzz::QuietLogSink quiet;
    static platform::ScopedService<platform::LogSink> log(quiet);
    static platform::ScopedService<platform::Clock> clock(fixedClock);
    static platform::ScopedService<platform::NotifyCenter> notify(silentNotifyCenter);
    // Memory-backed when it can be: every input writes and syncs real files.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "nesk-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    dataHome = pattern;
    std::atexit(removeDataHome);
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned flags = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto parts = nesk::fuzz::splitAtFF(input);

    const fs::path container = dataHome / std::string(settings::kAppGroupIdentifier);
    const fs::path pendingFile = container / std::string(fallback::kPendingDownloadsFileName);
    const fs::path defaultsFile =
        container / "Preferences" / (std::string(settings::kAppGroupIdentifier) + ".json");
    removeDataHome();

    std::optional<std::string_view> pendingBefore;
    std::optional<std::string_view> defaultsBefore;
    if (flags & 1) {
        pendingBefore = parts[0];
        writeFile(pendingFile, *pendingBefore);
    }
    if ((flags & 2) && parts.size() > 1) {
        defaultsBefore = parts[1];
        writeFile(defaultsFile, *defaultsBefore);
    }
    JsonObject payload{{"action", "download"}, {"url", "https://example.com/a"}};
    if (parts.size() > 2) {
        if (auto read = platform::readJson(parts[2]); read && read->is_object()) {
            payload = std::move(read->get_object());
        }
    }

    // What the stores hold after it is checked below, whatever it answered.
    static_cast<void>(fallback::queuePendingDownload(payload));

    checkPendingFile(pendingFile, pendingBefore);
    checkDefaultsFile(defaultsFile, defaultsBefore);
    return 0;
}
