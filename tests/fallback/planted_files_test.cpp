// SPDX-License-Identifier: MIT
// Things someone else on the machine could plant where the stores live: special files, links
// into other people's files, a huge file, a container that is not ours. Real host processes
// with the local server down, real files; each case answers in time and loses nothing of ours.
#include "fallback/pending_download_queue.hpp"
#include "platform/logs/journal_sink.hpp"
#include "platform/logs/syslog_sink.hpp"
#include "support/bridge_process.hpp"
#include "support/child_process.hpp"
#include "support/fake_opener.hpp"
#include "support/files.hpp"
#include "support/pending_stores.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nesk::fallback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::contentsOf;
using test::urlsOf;

constexpr uid_t kNobody = 65534;
// A host caught by a planted thing never answers; one that is not answers well within this,
// even sanitized on a loaded machine.
constexpr auto kInTime = 30s;

// What one host said to one download, and what it logged.
struct HostAnswer {
    std::optional<JsonValue> reply;
    std::optional<int> exit;
    std::string standardError;
};

HostAnswer download(const fs::path& dataHome, const std::string& url) {
    test::BridgeProcess bridge({"chrome-extension://planted/"},
                               {{"XDG_DATA_HOME", dataHome.string()},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    bridge.writeFrame(
        platform::writeJson(JsonObject{{"action", "download"}, {"url", url}}).value());
    bridge.closeInput();
    HostAnswer answer;
    answer.reply = bridge.readReply(kInTime);
    answer.exit = bridge.waitForExit(kInTime);
    answer.standardError = bridge.standardError();
    return answer;
}

JsonValue queuedReply(const std::string& url) {
    return JsonObject{
        {"status", "queued"}, {"fallback", "scheme"}, {"schemeURL", "nesk://add?url=" + url}};
}

// The kind of thing at `path` itself, and where a symlink points.
std::string kindOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return "nothing";
    }
    if (S_ISLNK(status.st_mode)) {
        return "symlink to " + fs::read_symlink(path).string();
    }
    if (S_ISFIFO(status.st_mode)) {
        return "fifo";
    }
    if (S_ISDIR(status.st_mode)) {
        return "directory";
    }
    return "file of " + std::to_string(status.st_size) + " bytes";
}

// The one entry beside `store` that set it aside.
std::optional<fs::path> keptAside(const fs::path& store) {
    std::optional<fs::path> found;
    for (const auto& entry : fs::directory_iterator(store.parent_path())) {
        if (entry.path().filename().string().starts_with(store.filename().string() +
                                                         ".unreadable-")) {
            if (found) {
                return std::nullopt;
            }
            found = entry.path();
        }
    }
    return found;
}

void giveAway(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

class PlantedFiles : public testing::Test {
  protected:
    test::LocalServerDown down;
    test::NullOpener opener;
};

TEST_F(PlantedFiles, EachPlantedThingIsAnsweredInTimeAndLosesNothingOfOurs) {
    const bool root = ::geteuid() == 0;
    // Where each case plants its thing, as the Nesk application finds the stores.
    enum class Store { list, defaults, neither };
    struct Case {
        const char* what;
        bool needsRoot;  // to make something another user owns
        std::function<void(const test::PendingStores&, const fs::path& elsewhere)> plant;
        // The store that holds the planted thing; it must still hold it, as it was, at its
        // path (the defaults) or set aside beside it (the list).
        Store plantedIn;
    };
    const auto replaceWith = [](const fs::path& store, const std::function<void()>& make) {
        fs::remove(store);
        make();
    };
    const Case cases[] = {
        {"a FIFO as the list", false,
         [&](const auto& s, const auto&) {
             replaceWith(s.listFile, [&] { ASSERT_EQ(::mkfifo(s.listFile.c_str(), 0600), 0); });
         },
         Store::list},
        {"a directory as the list", false,
         [&](const auto& s, const auto&) {
             replaceWith(s.listFile, [&] { test::writeFile(s.listFile / "inside", "kept"); });
         },
         Store::list},
        {"the list a symlink to /dev/zero", false,
         [&](const auto& s, const auto&) {
             replaceWith(s.listFile, [&] { fs::create_symlink("/dev/zero", s.listFile); });
         },
         Store::list},
        {"the list a symlink to another user's list", true,
         [&](const auto& s, const fs::path& elsewhere) {
             const fs::path theirs = elsewhere / "their-list.json";
             test::writeFile(theirs, R"([{"url":"https://theirs.example/x","timestamp":1}])");
             giveAway(theirs);
             replaceWith(s.listFile, [&] { fs::create_symlink(theirs, s.listFile); });
         },
         Store::list},
        {"a sparse list of 300 MiB", false,
         [&](const auto& s, const auto&) {
             replaceWith(s.listFile, [&] { test::writeFile(s.listFile, ""); });
             fs::resize_file(s.listFile, std::uintmax_t{300} << 20);
         },
         Store::list},
        {"a FIFO as the defaults", false,
         [&](const auto& s, const auto&) {
             replaceWith(s.defaultsFile,
                         [&] { ASSERT_EQ(::mkfifo(s.defaultsFile.c_str(), 0600), 0); });
         },
         Store::defaults},
        {"the defaults a symlink to /dev/zero", false,
         [&](const auto& s, const auto&) {
             replaceWith(s.defaultsFile, [&] { fs::create_symlink("/dev/zero", s.defaultsFile); });
         },
         Store::defaults},
        {"a FIFO as the group lock", false,
         [&](const auto& s, const auto&) {
             const fs::path lock = s.container / "pending_safari_downloads.lock";
             replaceWith(lock, [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); });
         },
         Store::neither},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            std::cout << "[ SKIPPED  ] " << c.what << ": another user's file needs root\n";
            continue;
        }
        test::TempDir data;
        test::TempDir elsewhere;
        const test::PendingStores stores(data.path());
        ASSERT_EQ(download(data.path(), "https://ours.example/old").reply,
                  queuedReply("https://ours.example/old"));
        c.plant(stores, elsewhere.path());
        const fs::path plantedAt =
            c.plantedIn == Store::defaults ? stores.defaultsFile : stores.listFile;
        const std::string planted = kindOf(plantedAt);
        const std::string theirsBefore = contentsOf(elsewhere.path() / "their-list.json");

        // This host and the next one both answer in time.
        for (const std::string url : {"https://ours.example/new/1", "https://ours.example/new/2"}) {
            const HostAnswer answer = download(data.path(), url);
            EXPECT_EQ(answer.reply, queuedReply(url)) << answer.standardError;
            EXPECT_EQ(answer.exit, 0);
        }

        const std::vector<std::string> all{"https://ours.example/old", "https://ours.example/new/1",
                                           "https://ours.example/new/2"};
        const std::vector<std::string> fresh{all[1], all[2]};
        // Read by the test only where nothing is planted: a FIFO would block it.
        const auto list = stores.fileList();
        const auto defaults = c.plantedIn == Store::defaults ? std::nullopt : stores.defaultsList();
        switch (c.plantedIn) {
            case Store::list: {
                // Our old record lives on in the defaults; the thing is kept, the list begins anew.
                EXPECT_EQ(urlsOf(defaults.value_or(JsonArray{})), all);
                EXPECT_EQ(urlsOf(list.value_or(JsonArray{})), fresh);
                const auto aside = keptAside(stores.listFile);
                ASSERT_TRUE(aside);
                EXPECT_EQ(kindOf(*aside), planted);
                break;
            }
            case Store::defaults:
                // Never written over, never moved: the list takes the downloads.
                EXPECT_EQ(kindOf(stores.defaultsFile), planted);
                EXPECT_EQ(urlsOf(list.value_or(JsonArray{})), all);
                break;
            case Store::neither:
                EXPECT_EQ(urlsOf(list.value_or(JsonArray{})), all);
                EXPECT_EQ(urlsOf(defaults.value_or(JsonArray{})), all);
                break;
        }
        EXPECT_EQ(contentsOf(elsewhere.path() / "their-list.json"), theirsBefore);
    }
}

TEST_F(PlantedFiles, AListTooLargeForTheMemoryLeftIsLeftAsItWasAndAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    test::TempDir data;
    const test::PendingStores stores(data.path());
    // ~140 MB of valid records (each with long cookies): read, but not parsed in 400 MiB.
    std::string list = "[";
    const std::string cookies(900, 'c');
    for (int i = 0; i < 150'000; ++i) {
        list += (i ? "," : "") + std::string(R"({"url":"https://ours.example/)") +
                std::to_string(i) + R"(","timestamp":1,"cookies":")" + cookies + "\"}";
    }
    list += "]";
    test::writeFile(stores.listFile, list, fs::perms(0600));
    const fs::path input = data.path() / "frame";
    test::writeFile(input,
                    test::frame(R"({"action":"download","url":"https://ours.example/new"})"));

    test::CapturedChild host(
        "/usr/bin/prlimit",
        {"--as=" + std::to_string(400 << 20), NESK_BRIDGE_BINARY, "chrome-extension://planted/"},
        {{"XDG_DATA_HOME", data.path().string()},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
        input.string());
    // Reading 140 MB and giving up on it takes seconds on a loaded machine: the wait is long.
    ASSERT_TRUE(host.readToEnd(60s));
    EXPECT_EQ(host.waitForExit(10s), 0) << host.errors();
    const std::string& out = host.output();
    ASSERT_GE(out.size(), 4u) << host.errors();
    EXPECT_EQ(platform::readJson(std::string_view(out).substr(4)),
              queuedReply("https://ours.example/new"));
    EXPECT_TRUE(contentsOf(stores.listFile) == list);
    EXPECT_EQ(urlsOf(stores.defaultsList().value_or(JsonArray{})),
              std::vector<std::string>{"https://ours.example/new"});
}

// One list in two stores at the read cap (256 MiB): the record goes to every store that can take
// it, a store past the cap is never written over, and the log says which store did not take
// it. A defaults suite past the cap stays byte for byte (it holds other keys); a list file past
// it is kept beside as it is and a new list begun.
TEST_F(PlantedFiles, AStorePastTheReadCapLeavesTheRecordInTheOtherAndSaysSo) {
    struct Case {
        const char* what;
        bool defaultsPastTheCap;
        const char* logged;
    };
    const Case cases[] = {
        {"the defaults suite past the cap", true, "The defaults suite could not be read"},
        {"the list file past the cap", false, "past the read cap"},
    };
    // Valid JSON of 257 MiB: one record whose cookies are that long.
    const std::string longCookies((std::size_t{257} << 20), 'c');
    const std::string pastTheCap =
        R"([{"url":"https://ours.example/old","timestamp":1,"cookies":")" + longCookies + "\"}]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir data;
        const test::PendingStores stores(data.path());
        ASSERT_EQ(download(data.path(), "https://ours.example/first").reply,
                  queuedReply("https://ours.example/first"));
        if (c.defaultsPastTheCap) {
            test::writeFile(stores.defaultsFile,
                            R"({"pending_safari_downloads":)" + pastTheCap + "}", fs::perms(0600));
        } else {
            test::writeFile(stores.listFile, pastTheCap, fs::perms(0600));
        }
        const fs::path big = c.defaultsPastTheCap ? stores.defaultsFile : stores.listFile;
        const auto sizeBefore = fs::file_size(big);

        const HostAnswer answer = download(data.path(), "https://ours.example/new");
        EXPECT_EQ(answer.reply, queuedReply("https://ours.example/new")) << answer.standardError;
        EXPECT_EQ(answer.exit, 0);
        EXPECT_NE(answer.standardError.find(c.logged), std::string::npos) << answer.standardError;
        if (c.defaultsPastTheCap) {
            EXPECT_EQ(fs::file_size(stores.defaultsFile), sizeBefore);
            EXPECT_EQ(urlsOf(stores.fileList().value_or(JsonArray{})),
                      (std::vector<std::string>{"https://ours.example/first",
                                                "https://ours.example/new"}));
        } else {
            const auto aside = keptAside(stores.listFile);
            ASSERT_TRUE(aside);
            EXPECT_EQ(fs::file_size(*aside), sizeBefore);
            EXPECT_EQ(urlsOf(stores.fileList().value_or(JsonArray{})),
                      std::vector<std::string>{"https://ours.example/new"});
            EXPECT_EQ(urlsOf(stores.defaultsList().value_or(JsonArray{})),
                      (std::vector<std::string>{"https://ours.example/first",
                                                "https://ours.example/new"}));
        }
    }
}

TEST_F(PlantedFiles, AContainerOrPreferencesFolderNotOursIsNotUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder another user owns needs root to make";
    }
    struct Case {
        const char* what;
        bool preferences;  // the Preferences folder rather than the container
        mode_t mode;
    };
    const Case cases[] = {
        {"a container of another user's", false, 0700},
        {"a world-writable container of another user's", false, 0777},
        {"a Preferences folder of another user's", true, 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir data;
        const test::PendingStores stores(data.path());
        ASSERT_EQ(download(data.path(), "https://ours.example/old").reply,
                  queuedReply("https://ours.example/old"));
        const fs::path folder =
            c.preferences ? stores.defaultsFile.parent_path() : stores.container;
        giveAway(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const std::string listBefore = contentsOf(stores.listFile);
        const std::string defaultsBefore = contentsOf(stores.defaultsFile);
        std::vector<std::string> namesBefore;
        for (const auto& entry : fs::recursive_directory_iterator(stores.container)) {
            namesBefore.push_back(entry.path().string());
        }

        // Still linked and answered; nothing of ours goes into their folder.
        const HostAnswer answer = download(data.path(), "https://ours.example/new");
        EXPECT_EQ(answer.reply, queuedReply("https://ours.example/new"));
        EXPECT_EQ(answer.exit, 0);
        EXPECT_EQ(contentsOf(stores.listFile), listBefore);
        EXPECT_EQ(contentsOf(stores.defaultsFile), defaultsBefore);
        std::vector<std::string> namesAfter;
        for (const auto& entry : fs::recursive_directory_iterator(stores.container)) {
            namesAfter.push_back(entry.path().string());
        }
        EXPECT_EQ(namesAfter, namesBefore);
        EXPECT_EQ(test::modeOf(folder), c.mode);
        // The reason is logged; read back where the log is stderr.
        if (!platform::journalIsListening(platform::kJournalSocketPath) &&
            ::access(platform::kSyslogSocketPath, F_OK) != 0) {
            EXPECT_NE(answer.standardError.find(c.preferences ? "Preferences folder is not"
                                                              : "container is another user's"),
                      std::string::npos)
                << answer.standardError;
        }
    }
}

}  // namespace
}  // namespace nesk::fallback
