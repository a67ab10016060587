// SPDX-License-Identifier: MIT
// The pending list when the machine lets us down: a container we may not write, a full disk,
// hosts killed at any moment. Real host processes with the local server down, real files.
#include "fallback/pending_download_queue.hpp"
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/files.hpp"
#include "support/pending_stores.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nesk::fallback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeProcess;
using test::contentsOf;
using test::urlsOf;

constexpr uid_t kNobody = 65534;

std::string downloadFrame(const std::string& url) {
    return platform::writeJson(JsonObject{{"action", "download"}, {"url", url}}).value();
}

// The url must need no escaping.
JsonValue queuedReply(const std::string& url) {
    return JsonObject{
        {"status", "queued"}, {"fallback", "scheme"}, {"schemeURL", "nesk://add?url=" + url}};
}

std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        names.insert(fs::relative(entry.path(), directory).string());
    }
    return names;
}

std::string compact(const JsonValue& value) {
    return platform::writeJson(value).value_or("<unwritable>");
}

// What one host answered to a burst of downloads, and how it ended.
struct HostRun {
    std::vector<std::string> replies;  // compact JSON, "none" for a reply that did not come
    std::optional<int> exit;
};

// With `processLimit`, the host's RLIMIT_NPROC is set to it as soon as it is started.
HostRun runHost(const std::map<std::string, std::string>& env,
                const std::vector<std::string>& urls, rlim_t processLimit = RLIM_INFINITY) {
    BridgeProcess bridge({"chrome-extension://faults/"}, env);
    if (processLimit != RLIM_INFINITY) {
        const rlimit limit{processLimit, processLimit};
        EXPECT_EQ(::prlimit(bridge.pid(), RLIMIT_NPROC, &limit, nullptr), 0);
    }
    for (const auto& url : urls) {
        bridge.writeFrame(downloadFrame(url));
    }
    bridge.closeInput();
    HostRun run;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const auto reply = bridge.readReply();
        run.replies.push_back(reply ? compact(*reply) : "none");
    }
    run.exit = bridge.waitForExit();
    return run;
}

// The same, with the host running as `uid` (a child process takes that identity first).
HostRun runHostAs(uid_t uid, const std::map<std::string, std::string>& env,
                  const std::vector<std::string>& urls, rlim_t processLimit = RLIM_INFINITY) {
    int results[2];
    if (::pipe2(results, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(results[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(2);
        }
        const HostRun run = runHost(env, urls, processLimit);
        std::string text;
        for (const auto& reply : run.replies) {
            text += reply + "\n";
        }
        text += std::to_string(run.exit.value_or(-1)) + "\n";
        const bool sent =
            ::write(results[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(results[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(results[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as uid " << uid;

    HostRun run;
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (!lines.empty()) {
        run.exit = std::stoi(lines.back());
        lines.pop_back();
    }
    run.replies = std::move(lines);
    return run;
}

class MachineFaults : public testing::Test {
  protected:
    std::map<std::string, std::string> env() const {
        return {{"XDG_DATA_HOME", data.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    }

    // First, so that every host starts where nothing can answer on the local server's port.
    test::LocalServerDown down;
    test::TempDir data;
    test::NullOpener opener;
    test::PendingStores stores{data.path()};
};

TEST_F(MachineFaults, AReadOnlyContainerStillQueuesAndLeavesTheStoresAsTheyWere) {
    const HostRun seeded = runHost(env(), {"https://ro.example/old/1", "https://ro.example/old/2"});
    ASSERT_EQ(seeded.replies,
              (std::vector<std::string>{compact(queuedReply("https://ro.example/old/1")),
                                        compact(queuedReply("https://ro.example/old/2"))}));
    const std::string fileBefore = contentsOf(stores.listFile);
    const std::string defaultsBefore = contentsOf(stores.defaultsFile);
    ASSERT_EQ(stores.fileList().value_or(JsonArray{}).size(), 2u);
    ASSERT_EQ(stores.defaultsList().value_or(JsonArray{}).size(), 2u);
    const auto namesBefore = namesIn(stores.container);
    const std::vector<std::string> urls{"https://ro.example/new/1", "https://ro.example/new/2",
                                        "https://ro.example/new/3"};

    const auto check = [&](const HostRun& run) {
        ASSERT_EQ(run.replies.size(), urls.size());
        for (std::size_t i = 0; i < urls.size(); ++i) {
            EXPECT_EQ(run.replies[i], compact(queuedReply(urls[i])));
        }
        EXPECT_EQ(run.exit, 0);
        EXPECT_EQ(contentsOf(stores.listFile), fileBefore);
        EXPECT_EQ(contentsOf(stores.defaultsFile), defaultsBefore);
        EXPECT_EQ(namesIn(stores.container), namesBefore);
    };

    {
        SCOPED_TRACE("a read-only mount, which stops root too");
        if (!test::enterPrivateMounts()) {
            std::cout << "[ SKIPPED  ] read-only mount: mounting is not permitted here\n";
        } else {
            const test::ReadOnlyBind readOnly(stores.container);
            ASSERT_TRUE(readOnly.mounted());
            check(runHost(env(), urls));
        }
    }
    {
        // Root passes by any mode, so as root the host runs as nobody, who then owns it all.
        SCOPED_TRACE("mode 0500 for the container's own user");
        const bool root = ::geteuid() == 0;
        if (root) {
            for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
                ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
            }
            ASSERT_EQ(::chown(data.path().c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chmod(stores.container.c_str(), 0500), 0);
        ASSERT_EQ(::chmod(stores.defaultsFile.parent_path().c_str(), 0500), 0);
        check(root ? runHostAs(kNobody, env(), urls) : runHost(env(), urls));
        struct stat status {};
        ASSERT_EQ(::stat(stores.container.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0500u) << "the container's mode was changed";
        ::chmod(stores.container.c_str(), 0700);
        ::chmod(stores.defaultsFile.parent_path().c_str(), 0700);
    }
}

// Where the system gives the host no thread (its user at the process limit), the work a thread
// would have done runs on the loop's: every download is still stored and answered, and the
// host ends as usual. Root passes by the limit, so as root the host runs as nobody.
TEST_F(MachineFaults, AtTheProcessLimitEveryDownloadIsStoredAndAnswered) {
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(data.path().c_str(), kNobody, kNobody), 0);
    }
    const std::vector<std::string> urls{"https://nproc.example/1", "https://nproc.example/2",
                                        "https://nproc.example/3"};
    // One process: the host alone (or with the child that became nobody) already fills it.
    const HostRun run = root ? runHostAs(kNobody, env(), urls, 1) : runHost(env(), urls, 1);
    ASSERT_EQ(run.replies.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(run.replies[i], compact(queuedReply(urls[i])));
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The leak checker needs a thread of its own at exit, and aborts without one.
    EXPECT_EQ(run.exit, 0);
#endif
    EXPECT_EQ(urlsOf(stores.fileList().value_or(JsonArray{})), urls);
    EXPECT_EQ(urlsOf(stores.defaultsList().value_or(JsonArray{})), urls);
}

// A data home any user may write in: another could swap the container for a link into their
// own folder between the host's checks and its writes, so the host makes nothing there, says
// why in the log, and still answers.
TEST_F(MachineFaults, ADataHomeOthersMayWriteInIsRefused) {
    ASSERT_EQ(::chmod(data.path().c_str(), 0777), 0);
    BridgeProcess bridge({"chrome-extension://faults/"}, env());
    bridge.writeFrame(downloadFrame("https://open.example/1"));
    bridge.closeInput();
    EXPECT_EQ(bridge.readReply(), queuedReply("https://open.example/1"));
    EXPECT_EQ(bridge.waitForExit(), 0);
    EXPECT_FALSE(fs::exists(stores.container));
    EXPECT_NE(bridge.standardError().find("writable by another user"), std::string::npos)
        << bridge.standardError();
    ::chmod(data.path().c_str(), 0700);
}

// A shared data home with the sticky bit (as /tmp is) is allowed: there another user may add
// entries but not rename or remove ours. A second uid tries to swap the container for a link
// to its own folder all through 300 appends; every swap fails, every download lands in both
// stores, and nothing reaches the other user's folder.
TEST_F(MachineFaults, ASecondUserCannotSwapTheContainerOfAStickyDataHome) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a second uid needs root";
    }
    ASSERT_EQ(::chmod(data.path().c_str(), 01777), 0);
    const fs::path theirs = data.path() / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    int swapsDone[2];
    ASSERT_EQ(::pipe2(swapsDone, O_CLOEXEC), 0);
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        ::close(swapsDone[1]);  // its end closing is the word to stop
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
        // Until told to stop: move the container away and put a link to their folder there.
        int swapped = 0;
        const std::string container = stores.container.string();
        const std::string away = (data.path() / "away").string();
        for (pollfd stop{swapsDone[0], POLLIN, 0}; ::poll(&stop, 1, 0) == 0; stop.revents = 0) {
            if (::rename(container.c_str(), away.c_str()) == 0) {
                ++swapped;
                swapped += ::symlink(theirs.c_str(), container.c_str()) == 0 ? 1 : 0;
            }
        }
        ::_exit(swapped == 0 ? 0 : 3);
    }
    ::close(swapsDone[0]);
    std::vector<std::string> urls;
    for (int n = 0; n < 300; ++n) {
        urls.push_back("https://sticky.example/" + std::to_string(n));
    }
    const HostRun run = runHost(env(), urls);
    ::close(swapsDone[1]);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a swap went through";
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(urlsOf(stores.fileList().value_or(JsonArray{})), urls);
    EXPECT_EQ(urlsOf(stores.defaultsList().value_or(JsonArray{})), urls);
    EXPECT_TRUE(fs::is_empty(theirs));
    ::chmod(data.path().c_str(), 0700);
}

// A link too long for any reply (a data: URL of over 1 MiB) is stored and answered "queued":
// the reply leaves the link out rather than telling the extension the download failed.
TEST_F(MachineFaults, ADownloadWhoseLinkDoesNotFitAReplyIsStillAnsweredQueued) {
    const std::string url = "data:text/plain," + std::string(1100 * 1024, 'd');
    const HostRun run = runHost(env(), {url});
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0], compact(JsonObject{{"status", "queued"}, {"fallback", "scheme"}}));
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(urlsOf(stores.fileList().value_or(JsonArray{})), std::vector<std::string>{url});
    EXPECT_EQ(urlsOf(stores.defaultsList().value_or(JsonArray{})), std::vector<std::string>{url});
}

// Each store has its temporary copy beside it, so a store stops growing once the disk cannot
// hold both; then the rest of the disk is filled as well.
TEST_F(MachineFaults, AFullDiskLeavesEachStoreExactlyAsItWas) {
    if (!test::enterPrivateMounts()) {
        GTEST_SKIP() << "a small tmpfs is needed, and mounting is not permitted here";
    }
    const test::TmpfsMount disk(data.path(), 64 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "a small tmpfs is needed, and mount(2) refused it";
    }
    BridgeProcess bridge({"chrome-extension://faults/"}, env());

    struct Store {
        const char* name;
        fs::path file;
        std::optional<JsonArray> (test::PendingStores::*read)() const;
        std::string before;
        JsonArray list;  // what it holds
        int refused = 0;
    };
    Store tracked[] = {
        {"file", stores.listFile, &test::PendingStores::fileList, "", {}},
        {"defaults", stores.defaultsFile, &test::PendingStores::defaultsList, "", {}}};
    int sent = 0;
    const auto append = [&](const std::string& url) {
        SCOPED_TRACE(url);
        bridge.writeFrame(downloadFrame(url));
        const auto reply = bridge.readReply();
        ASSERT_TRUE(reply) << bridge.standardError();
        EXPECT_EQ(*reply, queuedReply(url));
        ++sent;
        for (auto& store : tracked) {
            SCOPED_TRACE(store.name);
            const std::string after = contentsOf(store.file);
            if (after == store.before) {
                ++store.refused;
                continue;
            }
            // Not as it was, so it must hold every old record unchanged and the new one last.
            const auto list = (stores.*store.read)();
            ASSERT_TRUE(list) << after;
            ASSERT_EQ(list->size(), store.list.size() + 1);
            for (std::size_t i = 0; i < store.list.size(); ++i) {
                ASSERT_EQ(compact((*list)[i]), compact(store.list[i]));
            }
            EXPECT_EQ(urlsOf(*list).back(), url);
            store.list = *list;
            store.before = after;
        }
    };

    const std::string padding(600, 'p');
    while ((tracked[0].refused == 0 || tracked[1].refused == 0) && sent < 400) {
        append("https://full.example/" + std::to_string(sent) + "/" + padding);
        if (HasFatalFailure()) {
            return;
        }
    }
    ASSERT_GT(tracked[0].refused, 0) << "the disk never filled";
    ASSERT_GT(tracked[1].refused, 0) << "the disk never filled";
    EXPECT_GT(tracked[0].list.size(), 3u);

    // The last few bytes go to a file of someone else's.
    {
        const int filler = ::open((data.path() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(filler, 0);
        const std::string block(512, 'f');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        ::close(filler);
    }
    const int refusedBefore[] = {tracked[0].refused, tracked[1].refused};
    for (int i = 0; i < 5; ++i) {
        append("https://full.example/short/" + std::to_string(i));
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(tracked[0].refused, refusedBefore[0] + 5);
    EXPECT_EQ(tracked[1].refused, refusedBefore[1] + 5);
    // No temporary copy is left behind to take what little room there is.
    for (const auto& name : namesIn(stores.container)) {
        EXPECT_FALSE(fs::path(name).filename().string().starts_with(".")) << name;
    }
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);
}

std::optional<std::string> readIfPresent(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool isRecordList(const JsonValue& value) {
    return value.is_array() && std::ranges::all_of(value.get_array(), &JsonValue::is_object);
}

// Whole and valid, as a reader of each store must always find it.
bool isWholeListFile(const std::string& text) {
    const auto value = platform::readJson(text);
    return value && isRecordList(*value);
}

bool isWholeDefaultsFile(const std::string& text) {
    const auto value = platform::readJson(text);
    if (!value || !value->is_object()) {
        return false;
    }
    const JsonValue* list = value->get_object().if_contains(kPendingDownloadsKey);
    return list == nullptr || isRecordList(*list);
}

// Hosts keep appending while most of them are killed at random moments, and a reader polls both
// stores meanwhile as the Nesk application would. A reply is sent only once its record is
// stored, so every reply the test read stands for a record that must be there.
TEST_F(MachineFaults, TheNextAppendSweepsAKilledWritersTemporariesAndNoLiveOnes) {
    ASSERT_EQ(runHost(env(), {"https://sweep.example/1"}).exit, 0);
    const fs::path preferences = stores.defaultsFile.parent_path();
    const std::string listCopy = ".pending_safari_downloads.json.tmp-";
    const std::string suiteCopy = "." + stores.defaultsFile.filename().string() + ".tmp-";
    const auto plant = [](const fs::path& copy, std::chrono::minutes age) {
        test::writeFile(copy, R"([{"url":"https://sweep.example/1","cookies":"SESSION=1"}])",
                        fs::perms(0600));
        fs::last_write_time(copy, fs::last_write_time(copy) - age);
    };
    plant(stores.container / (listCopy + "killed"), 5min);
    plant(preferences / (suiteCopy + "killed"), 5min);
    plant(stores.container / (listCopy + "live01"), 0min);

    ASSERT_EQ(runHost(env(), {"https://sweep.example/2"}).exit, 0);
    EXPECT_FALSE(fs::exists(stores.container / (listCopy + "killed")));
    EXPECT_FALSE(fs::exists(preferences / (suiteCopy + "killed")));
    EXPECT_TRUE(fs::exists(stores.container / (listCopy + "live01")));
    EXPECT_EQ(urlsOf(stores.fileList().value_or(JsonArray{})),
              (std::vector<std::string>{"https://sweep.example/1", "https://sweep.example/2"}));
}

TEST_F(MachineFaults, HostsKilledAtRandomMomentsLoseNoAcknowledgedRecord) {
    constexpr int kSlots = 4;
    constexpr int kRounds = 30;  // hosts started by each slot, three in four of them killed
    constexpr unsigned kSeed = 20240611;
    SCOPED_TRACE("seed " + std::to_string(kSeed));

    std::mutex mutex;
    std::vector<std::string> acknowledged;
    std::vector<std::string> torn;  // what the reader saw that was not a whole store
    std::atomic<bool> writing{true};
    std::atomic<long> reads{0};
    std::atomic<int> kills{0};

    std::thread reader([&] {
        while (writing) {
            for (const auto& [file, whole] :
                 {std::pair{stores.listFile, &isWholeListFile},
                  std::pair{stores.defaultsFile, &isWholeDefaultsFile}}) {
                if (const auto text = readIfPresent(file)) {
                    ++reads;
                    if (!whole(*text)) {
                        std::lock_guard lock(mutex);
                        torn.push_back(file.filename().string() + ": " + text->substr(0, 200));
                    }
                }
            }
        }
    });

    const auto slot = [&](int number) {
        std::mt19937 random(kSeed + static_cast<unsigned>(number));
        for (int round = 0; round < kRounds; ++round) {
            BridgeProcess bridge({"chrome-extension://faults/"}, env());
            const int burst = std::uniform_int_distribution(1, 12)(random);
            const bool kill = round % 4 != 3;
            const auto moment =
                std::chrono::microseconds(std::uniform_int_distribution(0, 30000)(random));
            std::vector<std::string> urls;
            for (int i = 0; i < burst; ++i) {
                urls.push_back("https://kill.example/" + std::to_string(number) + "/" +
                               std::to_string(round) + "/" + std::to_string(i));
                bridge.writeFrame(downloadFrame(urls.back()));
            }
            if (kill) {
                std::this_thread::sleep_for(moment);
                bridge.signal(SIGKILL);
                ++kills;
            } else {
                bridge.closeInput();
            }
            // Replies already in the pipe when it died count: each was sent after its record.
            std::vector<std::string> answered;
            while (answered.size() < urls.size()) {
                const auto reply = bridge.readReply(20s);
                if (!reply) {
                    break;
                }
                EXPECT_EQ(*reply, queuedReply(urls[answered.size()]));
                answered.push_back(urls[answered.size()]);
            }
            const auto status = bridge.waitForExit(20s);
            if (kill) {
                EXPECT_EQ(status, 128 + SIGKILL);
            } else {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(answered.size(), urls.size());
            }
            std::lock_guard lock(mutex);
            acknowledged.insert(acknowledged.end(), answered.begin(), answered.end());
        }
    };
    std::vector<std::thread> slots;
    for (int number = 0; number < kSlots; ++number) {
        slots.emplace_back(slot, number);
    }
    for (auto& thread : slots) {
        thread.join();
    }
    writing = false;
    reader.join();

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn, std::vector<std::string>{});
    EXPECT_GT(kills.load(), 0);
    ASSERT_FALSE(acknowledged.empty());
    for (const auto& [name, list] :
         {std::pair{"file", stores.fileList()}, std::pair{"defaults", stores.defaultsList()}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(list);
        const auto urls = urlsOf(*list);
        const std::set<std::string> held(urls.begin(), urls.end());
        EXPECT_EQ(held.size(), urls.size()) << "a record stored twice";
        for (const auto& url : acknowledged) {
            EXPECT_TRUE(held.contains(url)) << url << " was acknowledged but is not stored";
        }
    }
    // A host killed inside a write may leave its hidden temporary file, never anything else.
    for (const auto& name : namesIn(stores.container)) {
        if (name.starts_with(".")) {
            EXPECT_NE(name.find(".tmp-"), std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace nesk::fallback
