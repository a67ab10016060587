// SPDX-License-Identifier: MIT
// The pending-download queue against real stores in a temporary container.
#include "fallback/pending_download_queue.hpp"

#include "build_settings.hpp"
#include "platform/services.hpp"
#include "platform/services/app_group_container.hpp"
#include "platform/services/clock.hpp"
#include "platform/services/notify_center.hpp"
#include "support/dbus_session.hpp"
#include "support/files.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nesk::fallback {
namespace {

namespace fs = std::filesystem;
using test::contentsOf;
using test::modeOf;
using test::ScopedEnvVar;
using test::TempDir;
using test::writeFile;

const std::string kGroup(settings::kAppGroupIdentifier);
const std::string kKey(kPendingDownloadsKey);
constexpr double kNow = 1700000000.5;

// Each reading takes the next value; the last one repeats.
class SteppingClock final : public platform::Clock {
  public:
    std::vector<double> readings{kNow};
    std::function<void(std::size_t)> onRead;  // told the reading's number, from 1
    std::size_t reads = 0;

    double now() override {
        const double value = readings[std::min(reads, readings.size() - 1)];
        ++reads;
        if (onRead) {
            onRead(reads);
        }
        return value;
    }
};

class CountingNotifyCenter final : public platform::NotifyCenter {
  public:
    std::vector<std::string> posted;
    void postNotification(std::string_view name) override { posted.emplace_back(name); }
};

// The real container, until it is told to be gone.
class VanishingFileManager final : public platform::FileManager {
  public:
    bool available = true;
    std::optional<fs::path> containerURLForSecurityApplicationGroupIdentifier(
        std::string_view group) override {
        if (!available) {
            return std::nullopt;
        }
        return platform::FileManager::systemDefault()
            .containerURLForSecurityApplicationGroupIdentifier(group);
    }
};

JsonObject parse(const std::string& text) {
    auto value = platform::readJson(text);
    EXPECT_TRUE(value && value->is_object()) << text;
    return value && value->is_object() ? value->as_object() : JsonObject{};
}

std::string compact(const JsonValue& value) {
    return platform::writeJson(value).value_or("<unwritable>");
}

// The record as text without its timestamp. Not object::erase: that moves the last member into
// the gap and so would hide a fault in the order.
std::string withoutTimestamp(const JsonValue& record) {
    JsonObject rest;
    for (const auto& member : record.as_object()) {
        if (member.key() != "timestamp") {
            rest[member.key()] = member.value();
        }
    }
    return compact(rest);
}

std::vector<std::string> urlsOf(const JsonArray& list) {
    std::vector<std::string> urls;
    for (const auto& entry : list) {
        const JsonValue* url = entry.as_object().if_contains("url");
        urls.push_back(url && url->is_string() ? std::string(url->get_string()) : "");
    }
    return urls;
}

std::set<std::string> namesStartingWith(const fs::path& directory, const std::string& prefix) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (const auto name = entry.path().filename().string(); name.starts_with(prefix)) {
            names.insert(name);
        }
    }
    return names;
}

// Kills and reaps a forked child that a failed assertion left running.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ChildGuard(ChildGuard&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

    pid_t pid() const { return pid_; }
    // The status once it has ended by itself.
    int wait() {
        int status = 0;
        if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0) {
            status = -1;
        }
        return status;
    }

  private:
    pid_t pid_;
};

class PendingQueueTest : public ::testing::Test {
  protected:
    TempDir temp;
    ScopedEnvVar xdg{"XDG_DATA_HOME", temp.path().string()};
    SteppingClock clock;
    platform::ScopedService<platform::Clock> clockSeam{clock};
    CountingNotifyCenter notify;
    platform::ScopedService<platform::NotifyCenter> notifySeam{notify};

    const fs::path container = temp.path() / kGroup;
    const fs::path preferences = container / "Preferences";
    const fs::path defaultsFile = preferences / (kGroup + ".json");
    const fs::path listFile = container / std::string(kPendingDownloadsFileName);

    const std::vector<std::string> onePost{
        std::string(settings::kPendingDownloadsChangedNotification)};

    // What a store holds: the list, or null when the store is missing or holds no array.
    JsonValue defaultsValue() {
        if (!fs::exists(defaultsFile)) {
            return nullptr;
        }
        const JsonObject root = parse(contentsOf(defaultsFile));
        const JsonValue* value = root.if_contains(kKey);
        return value ? *value : JsonValue(nullptr);
    }
    JsonArray defaultsList() {
        const JsonValue value = defaultsValue();
        EXPECT_TRUE(value.is_array()) << compact(value);
        return value.is_array() ? value.as_array() : JsonArray{};
    }
    JsonArray fileList() {
        const auto value = platform::readJson(contentsOf(listFile));
        EXPECT_TRUE(value && value->is_array()) << contentsOf(listFile);
        return value && value->is_array() ? value->as_array() : JsonArray{};
    }

    void seedDefaults(const JsonValue& list) {
        writeFile(defaultsFile, compact(JsonObject{{kKey, list}}));
    }
    void seedFile(const JsonValue& list) { writeFile(listFile, compact(list)); }
    void seedBoth(const JsonArray& list) {
        seedDefaults(list);
        seedFile(list);
    }
    void clearStores() { fs::remove_all(container); }
};

JsonObject download(std::string url) {
    return {{"action", "download"}, {"url", std::move(url)}};
}

TEST_F(PendingQueueTest, RecordsTheDownloadInBothStoresPrivatelyAndPostsOnce) {
    clock.readings = {kNow, kNow + 0.25};
    const JsonObject payload = parse(R"({
        "extra": "not recorded", "quality": "1080p", "mimeType": "application/zip",
        "userAgent": "UA", "referer": "https://e.x/", "cookies": "a=b", "filename": "f.zip",
        "url": "https://e.x/f.zip", "action": "download"})");

    ASSERT_TRUE(queuePendingDownload(payload));

    // Members in their order; the timestamp is the first of the two readings.
    const std::string expected =
        R"([{"url":"https://e.x/f.zip","timestamp":1700000000.5,"filename":"f.zip","cookies":"a=b",)"
        R"("referer":"https://e.x/","userAgent":"UA","mimeType":"application/zip",)"
        R"("quality":"1080p","action":"download"}])";
    EXPECT_EQ(compact(defaultsList()), expected);
    EXPECT_EQ(compact(fileList()), expected);
    EXPECT_NE(contentsOf(listFile).find("\n  "), std::string::npos) << "pretty-printed";
    EXPECT_EQ(clock.reads, 2u);
    EXPECT_EQ(notify.posted, onePost);

    EXPECT_EQ(modeOf(container), 0700u);
    EXPECT_EQ(modeOf(preferences), 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(container)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
        }
    }
}

TEST_F(PendingQueueTest, DetailsFallBackAndEmptyQualityOrActionIsLeftOut) {
    struct Case {
        const char* payload;
        const char* record;  // without its timestamp
    };
    const Case cases[] = {
        {R"({"url":"u1","filename":7,"title":"T"})", R"({"url":"u1","filename":"T"})"},
        {R"({"url":"u2","filename":"","title":"T"})", R"({"url":"u2","filename":""})"},
        {R"({"url":"u3","title":"T","cookies":"","referer":null})",
         R"({"url":"u3","filename":"T","cookies":""})"},
        {R"({"url":"u4","ua":"U","mime":"M"})", R"({"url":"u4","userAgent":"U","mimeType":"M"})"},
        {R"({"url":"u5","userAgent":1,"ua":"U","mimeType":"","mime":"M"})",
         R"({"url":"u5","userAgent":"U","mimeType":""})"},
        {R"({"url":"u6","quality":"","action":""})", R"({"url":"u6"})"},
        {R"({"url":"u7","quality":5,"action":["download"]})", R"({"url":"u7"})"},
        // Another letter case is no deep link: queued as it is.
        {R"({"url":"NESK://add?url=A","action":"sendURL"})",
         R"({"url":"NESK://add?url=A","action":"sendURL"})"},
    };
    for (const auto& c : cases) {
        clearStores();
        ASSERT_TRUE(queuePendingDownload(parse(c.payload))) << c.payload;
        for (JsonArray list : {defaultsList(), fileList()}) {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_TRUE(list[0].at("timestamp").is_double());
            EXPECT_EQ(withoutTimestamp(list[0]), c.record) << c.payload;
        }
    }
}

TEST_F(PendingQueueTest, DeepLinksAreUnpackedWithThePayloadsOwnDetailsFirst) {
    struct Case {
        const char* payload;
        const char* record;  // without its timestamp
    };
    const Case cases[] = {
        {R"({"url":"nesk://add?url=https%3A%2F%2Fe.x%2Ff&filename=F&cookies=C&referer=R&ua=U&mime=M","action":"download"})",
         R"({"url":"https://e.x/f","filename":"F","cookies":"C","referer":"R","userAgent":"U","mimeType":"M","action":"download"})"},
        {R"({"url":"nesk://add?url=A&filename=Q&cookies=C","filename":"","ua":"P"})",
         R"({"url":"A","filename":"","cookies":"C","userAgent":"P"})"},
        {R"({"url":"tovrek://add?title=T&link=A&url=B","title":"M"})",
         R"({"url":"A","filename":"M"})"},
        // What the connection-failure fallback hands on when its exact search missed the address.
        {R"({"url":"nesk://add?URL=A&Filename=F&userAgent=U","cookies":"C"})",
         R"({"url":"A","filename":"F","cookies":"C","userAgent":"U"})"},
    };
    for (const auto& c : cases) {
        clearStores();
        ASSERT_TRUE(queuePendingDownload(parse(c.payload))) << c.payload;
        for (JsonArray list : {defaultsList(), fileList()}) {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(withoutTimestamp(list[0]), c.record) << c.payload;
        }
    }
}

TEST_F(PendingQueueTest, RefusedPayloadsStoreNothingAndPostNothing) {
    const char* payloads[] = {
        R"({"action":"download"})",
        R"({"url":5})",
        R"({"url":null})",
        R"({"url":""})",
        R"({"url":"nesk://add?filename=F"})",    // no address
        R"({"url":"nesk://add?url"})",           // an address item without a value
        R"({"url":"nesk://add?url="})",          // an empty address
        R"({"url":"tovrek://add?u=nesk://x"})",  // an address that is itself a deep link
        R"({"url":"nesk://add?url=A B"})",       // does not split
    };
    for (const char* payload : payloads) {
        EXPECT_FALSE(queuePendingDownload(parse(payload))) << payload;
        EXPECT_FALSE(fs::exists(defaultsFile)) << payload;
        EXPECT_FALSE(fs::exists(listFile)) << payload;
    }
    EXPECT_TRUE(notify.posted.empty());
}

TEST_F(PendingQueueTest, WithoutAContainerNothingIsStoredOrPosted) {
    ScopedEnvVar noXdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnvVar noHome("HOME", "relative/home");
    EXPECT_FALSE(queuePendingDownload(download("https://e.x/a")));
    EXPECT_TRUE(notify.posted.empty());
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST_F(PendingQueueTest, DuplicateWindowOnBothSidesOfEightSeconds) {
    const std::string url = "https://e.x/a";
    struct Case {
        const char* what;
        JsonArray existing;
        bool appended;
    };
    const Case cases[] = {
        {"7.999 s ago", {JsonObject{{"url", url}, {"timestamp", kNow - 7.999}}}, false},
        {"8.0 s ago", {JsonObject{{"url", url}, {"timestamp", kNow - 8.0}}}, true},
        {"7.999 s ahead", {JsonObject{{"url", url}, {"timestamp", kNow + 7.999}}}, false},
        {"8.0 s ahead", {JsonObject{{"url", url}, {"timestamp", kNow + 8.0}}}, true},
        {"an integer stamp", {JsonObject{{"url", url}, {"timestamp", 1700000000}}}, false},
        {"no stamp", {JsonObject{{"url", url}}}, true},
        {"a text stamp", {JsonObject{{"url", url}, {"timestamp", "1700000000.5"}}}, true},
        {"other letter case", {JsonObject{{"url", "https://e.x/A"}, {"timestamp", kNow}}}, true},
        {"a url that is no text", {JsonObject{{"url", 5}, {"timestamp", kNow}}}, true},
        {"an old entry before a recent one",
         {JsonObject{{"url", url}, {"timestamp", kNow - 100}},
          JsonObject{{"url", url}, {"timestamp", kNow - 1}}},
         false},
    };
    for (const auto& c : cases) {
        clearStores();
        seedBoth(c.existing);
        notify.posted.clear();
        ASSERT_TRUE(queuePendingDownload(download(url))) << c.what;
        const std::size_t expected = c.existing.size() + (c.appended ? 1 : 0);
        EXPECT_EQ(defaultsList().size(), expected) << c.what;
        EXPECT_EQ(fileList().size(), expected) << c.what;
        EXPECT_EQ(notify.posted, onePost) << c.what;
    }
}

TEST_F(PendingQueueTest, CafeSpelledPrecomposedOrDecomposedIsOneDownload) {
    ASSERT_TRUE(queuePendingDownload(download("https://e.x/caf\u00e9")));
    ASSERT_TRUE(queuePendingDownload(download("https://e.x/cafe\u0301")));
    EXPECT_EQ(fileList().size(), 1u);
    EXPECT_EQ(defaultsList().size(), 1u);
}

TEST(DuplicateUrls, AreEqualUnderCanonicalEquivalenceOnly) {
    struct Case {
        const char* what;
        std::string stored;
        std::string asked;
        bool duplicate;
    };
    const Case cases[] = {
        {"\u00c5 and the angstrom sign", "https://e.x/\u00c5", "https://e.x/\u212b", true},
        {"a Hangul syllable and its jamo", "https://e.x/\uac00", "https://e.x/\u1100\u1161", true},
        {"the fi ligature, compatibility only", "https://e.x/\ufb01", "https://e.x/fi", false},
        {"invalid UTF-8, the same bytes", "https://e.x/\xff", "https://e.x/\xff", true},
        {"invalid UTF-8 beside its look-alike", "https://e.x/caf\xc3", "https://e.x/caf", false},
        {"a NUL inside", std::string("https://e.x/a\0e\u0301", 17),
         std::string("https://e.x/a\0\u00e9", 16), true},
    };
    for (const auto& c : cases) {
        const std::vector<JsonObject> list{JsonObject{{"url", c.stored}, {"timestamp", kNow}}};
        EXPECT_EQ(isRecentDuplicate(list, c.asked, kNow), c.duplicate) << c.what;
    }
}

TEST_F(PendingQueueTest, TheSecondClockReadingIsTheCurrentTime) {
    const std::string url = "https://e.x/a";
    seedBoth({JsonObject{{"url", url}, {"timestamp", kNow}}});
    clock.readings = {kNow + 100, kNow + 1};  // record stamp, then now
    ASSERT_TRUE(queuePendingDownload(download(url)));
    EXPECT_EQ(fileList().size(), 1u);
    EXPECT_EQ(defaultsList().size(), 1u);

    clock.reads = 0;
    clock.readings = {kNow + 1, kNow + 100};
    ASSERT_TRUE(queuePendingDownload(download(url)));
    ASSERT_EQ(fileList().size(), 2u);
    EXPECT_EQ(fileList()[1].at("timestamp"), JsonValue(kNow + 1));
    EXPECT_EQ(defaultsList().size(), 2u);
}

TEST_F(PendingQueueTest, ADuplicateInOneStoreLeavesTheOtherToTakeTheRecord) {
    const std::string url = "https://e.x/a";
    const JsonArray recent{JsonObject{{"url", url}, {"timestamp", kNow - 1}}};

    seedDefaults(recent);
    ASSERT_TRUE(queuePendingDownload(download(url)));
    EXPECT_EQ(compact(defaultsList()), compact(recent));
    EXPECT_EQ(urlsOf(fileList()), std::vector<std::string>{url});

    clearStores();
    seedFile(recent);
    const std::string fileBefore = contentsOf(listFile);
    ASSERT_TRUE(queuePendingDownload(download(url)));
    EXPECT_EQ(contentsOf(listFile), fileBefore);
    EXPECT_EQ(urlsOf(defaultsList()), std::vector<std::string>{url});
    EXPECT_EQ(notify.posted.size(), 2u);
}

TEST_F(PendingQueueTest, AContainerGoneBeforeTheFileStepLeavesTheDefaultsRecord) {
    VanishingFileManager files;
    platform::ScopedService<platform::FileManager> filesSeam(files);
    // The second reading comes after both look-ups of the defaults and before the file's.
    clock.onRead = [&](std::size_t reading) { files.available = reading < 2; };

    ASSERT_TRUE(queuePendingDownload(download("https://e.x/a")));
    EXPECT_EQ(urlsOf(defaultsList()), std::vector<std::string>{"https://e.x/a"});
    EXPECT_FALSE(fs::exists(listFile));
    EXPECT_EQ(notify.posted, onePost);
}

TEST_F(PendingQueueTest, AnUnreadableListFileIsSetAsideNotOverwritten) {
    const std::string url = "https://e.x/a";
    const std::string unreadable[] = {
        "not json",
        "",
        R"({"url":"https://e.x/a"})",
        "[1, {}]",
        // Holds what would be a duplicate, but is no list of records: counts as empty.
        R"([{"url":"https://e.x/a","timestamp":1700000000.5}, "x"])",
    };
    for (const auto& bytes : unreadable) {
        clearStores();
        writeFile(listFile, bytes);
        ASSERT_TRUE(queuePendingDownload(download(url)));
        EXPECT_EQ(urlsOf(fileList()), std::vector<std::string>{url}) << bytes;
        const auto asides =
            namesStartingWith(container, "pending_safari_downloads.json.unreadable-");
        ASSERT_EQ(asides.size(), 1u) << bytes;
        EXPECT_EQ(contentsOf(container / *asides.begin()), bytes);
    }

    // One that cannot even be read is moved aside whole.
    clearStores();
    fs::create_directories(listFile);
    writeFile(listFile / "inside", "kept");
    ASSERT_TRUE(queuePendingDownload(download(url)));
    EXPECT_EQ(urlsOf(fileList()), std::vector<std::string>{url});
    const auto asides = namesStartingWith(container, "pending_safari_downloads.json.unreadable-");
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(contentsOf(container / *asides.begin() / "inside"), "kept");
}

TEST_F(PendingQueueTest, AnUnreadableDefaultsValueIsKeptUnderAKeyOfItsOwn) {
    const std::string url = "https://e.x/a";
    const JsonValue unreadable[] = {
        "oops",
        JsonObject{{"url", url}},
        JsonArray{1},
        JsonArray{JsonObject{{"url", url}, {"timestamp", kNow}}, "x"},
    };
    for (const auto& value : unreadable) {
        clearStores();
        writeFile(defaultsFile, compact(JsonObject{{"other", 1}, {kKey, value}}));
        ASSERT_TRUE(queuePendingDownload(download(url)));
        const JsonObject root = parse(contentsOf(defaultsFile));
        ASSERT_EQ(root.size(), 3u) << compact(root);
        auto it = root.begin();
        EXPECT_EQ(it->key(), "other");
        EXPECT_EQ(urlsOf((++it)->value().as_array()), std::vector<std::string>{url});
        ++it;
        EXPECT_TRUE(std::string_view(it->key()).starts_with(kKey + ".unreadable-")) << it->key();
        EXPECT_EQ(compact(it->value()), compact(value));
    }
}

TEST_F(PendingQueueTest, AnUnreadableDefaultsFileIsSetAsideOrLeftAlone) {
    const std::string url = "https://e.x/a";
    writeFile(defaultsFile, "{not json");
    ASSERT_TRUE(queuePendingDownload(download(url)));
    EXPECT_EQ(urlsOf(defaultsList()), std::vector<std::string>{url});
    const auto asides = namesStartingWith(preferences, kGroup + ".json.unreadable-");
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(contentsOf(preferences / *asides.begin()), "{not json");

    // Unreadable as a file: its other keys cannot be kept, so the defaults are not written; the
    // file list still takes the record.
    clearStores();
    fs::create_directories(defaultsFile);
    ASSERT_TRUE(queuePendingDownload(download(url)));
    EXPECT_TRUE(fs::is_directory(defaultsFile));
    EXPECT_TRUE(fs::is_empty(defaultsFile));
    EXPECT_EQ(urlsOf(fileList()), std::vector<std::string>{url});
    EXPECT_EQ(notify.posted.size(), 2u);
}

TEST_F(PendingQueueTest, OtherKeysAndExistingEntriesAreCarriedOverExactly) {
    const std::string odd =
        R"([{"url":"https://e.x/old","timestamp":1700000000.1234567,"size":18446744073709551615,)"
        R"("ratio":0.1,"sum":0.30000000000000004,"tiny":5e-324,"negativeZero":-0.0,"big":1e300,)"
        R"("count":-42,"flag":true,"none":null,"tags":["a",{"b":[]}],"text":"é\u0000\"/"},)"
        R"({"timestamp":12},{},{"url":"https://e.x/b","timestamp":"soon"}])";
    const auto oddList = platform::readJson(odd);
    ASSERT_TRUE(oddList);
    writeFile(defaultsFile, R"({"before":{"nested":[1,2.5]},")" + kKey + R"(":)" + odd +
                                R"(,"after":1.7976931348623157e308})");
    writeFile(listFile, odd);

    ASSERT_TRUE(queuePendingDownload(download("https://e.x/new")));

    const JsonObject root = parse(contentsOf(defaultsFile));
    ASSERT_EQ(root.size(), 3u);
    auto it = root.begin();
    EXPECT_EQ(it->key(), "before");
    EXPECT_EQ(compact(it->value()), R"({"nested":[1,2.5]})");
    const JsonArray defaultsAfter = (++it)->value().as_array();
    EXPECT_EQ((++it)->key(), "after");
    EXPECT_EQ(it->value(), JsonValue(1.7976931348623157e308));

    for (const JsonArray& after : {defaultsAfter, fileList()}) {
        ASSERT_EQ(after.size(), oddList->as_array().size() + 1);
        for (std::size_t i = 0; i < oddList->as_array().size(); ++i) {
            EXPECT_EQ(compact(after[i]), compact(oddList->as_array()[i]));
        }
        EXPECT_EQ(urlsOf(after).back(), "https://e.x/new");
    }
}

TEST_F(PendingQueueTest, ARecordThatCannotBeWrittenLeavesBothStoresButStillPosts) {
    const JsonArray existing{JsonObject{{"url", "https://e.x/old"}, {"timestamp", kNow - 100}}};
    seedBoth(existing);
    const std::string defaultsBefore = contentsOf(defaultsFile);
    const std::string fileBefore = contentsOf(listFile);
    JsonObject payload = download("https://e.x/a");
    payload["filename"] = "\xff\xfe";  // not UTF-8: no JSON writer may store it

    ASSERT_TRUE(queuePendingDownload(payload));
    EXPECT_EQ(contentsOf(defaultsFile), defaultsBefore);
    EXPECT_EQ(contentsOf(listFile), fileBefore);
    EXPECT_TRUE(namesStartingWith(container, "pending_safari_downloads.json.").empty());
    EXPECT_EQ(notify.posted, onePost);
}

// Browsers start one host process per message, so appends really do race.
TEST_F(PendingQueueTest, ProcessesAppendingAtOnceLoseNothing) {
    constexpr int kProcesses = 12;
    constexpr int kEach = 3;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<ChildGuard> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(gate[1]);
            char ignored;
            (void)!::read(gate[0], &ignored, 1);  // returns when the parent opens the gate
            bool all = true;
            for (int i = 0; i < kEach; ++i) {
                all = queuePendingDownload(
                          download("https://e.x/" + std::to_string(p) + "/" + std::to_string(i))) &&
                      all;
            }
            ::_exit(all ? 0 : 1);
        }
        children.emplace_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (auto& child : children) {
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<std::string> expected;
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) {
            expected.insert("https://e.x/" + std::to_string(p) + "/" + std::to_string(i));
        }
    }
    for (const JsonArray& list : {defaultsList(), fileList()}) {
        const auto urls = urlsOf(list);
        EXPECT_EQ(urls.size(), expected.size());
        EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()), expected);
    }
}

// Each store is always whole, either as it was or with the new record, and a reader never sees
// a partial file.
TEST_F(PendingQueueTest, AWriterKilledAtAnyPointLeavesEachStoreWhole) {
    for (int round = 0; round < 6; ++round) {
        clearStores();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < 100000; ++i) {
                // It writes until it is killed; the parent checks what the stores hold.
                static_cast<void>(
                    queuePendingDownload(download("https://e.x/" + std::to_string(i))));
            }
            ::_exit(0);
        }
        ChildGuard writer(child);
        // Let it get a few records in, then kill it somewhere inside an append.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(listFile)) {
                const auto list = platform::readJson(contentsOf(listFile));
                ASSERT_TRUE(list && list->is_array());
                if (list->as_array().size() >= 3) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(round * 700));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        EXPECT_TRUE(WIFSIGNALED(writer.wait()));

        // The defaults step comes first, so the defaults may hold one record more.
        std::vector<std::string> before[2] = {urlsOf(defaultsList()), urlsOf(fileList())};
        ASSERT_GE(before[1].size(), 3u);
        EXPECT_TRUE(before[0].size() == before[1].size() ||
                    before[0].size() == before[1].size() + 1);
        for (const auto& urls : before) {
            for (std::size_t i = 0; i < urls.size(); ++i) {
                ASSERT_EQ(urls[i], "https://e.x/" + std::to_string(i)) << "round " << round;
            }
        }

        // The lock died with the writer, and its leftovers do not get in the way.
        ASSERT_TRUE(queuePendingDownload(download("https://e.x/after")));
        before[0].push_back("https://e.x/after");
        before[1].push_back("https://e.x/after");
        EXPECT_EQ(urlsOf(defaultsList()), before[0]);
        EXPECT_EQ(urlsOf(fileList()), before[1]);
    }
}

TEST(PendingQueueNotification, ReachesTheSessionBus) {
    TempDir temp;
    ScopedEnvVar xdg("XDG_DATA_HOME", temp.path().string());
    test::DbusSession session;
    const auto signal =
        platform::dbusSignalForNotification(settings::kPendingDownloadsChangedNotification);
    ASSERT_TRUE(signal);
    test::SignalWatcher watcher(session.address(), signal->interface);

    ASSERT_TRUE(queuePendingDownload(download("https://e.x/a")));
    const auto& seen = watcher.waitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].member, signal->member);
    EXPECT_EQ(seen[0].path, signal->path);
}

}  // namespace
}  // namespace nesk::fallback
