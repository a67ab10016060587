// SPDX-License-Identifier: MIT
// SIGTERM and SIGINT end the host before a browser would kill it, whatever it is doing, and
// cleanly: in the sanitizer builds a use of something already destroyed would end it with an error
// status.
#include "platform/services/app_group_lock.hpp"
#include "platform/system/descriptor.hpp"
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/pending_stores.hpp"
#include "support/private_namespaces.hpp"
#include "support/silent_bus.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace nesk::host {
namespace {

using namespace std::chrono_literals;
using test::BridgeProcess;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSignalledRuns = 40;
#else
constexpr int kSignalledRuns = 10;
#endif

class Termination : public testing::Test {
  protected:
    std::map<std::string, std::string> environment() const {
        return {{"XDG_DATA_HOME", data.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    }

    // Signals the host once `prepare` has put it in the state to test, and expects it gone,
    // with status 0, within the browser's grace.
    void expectPromptExit(int number, const std::function<void(BridgeProcess&)>& prepare) {
        BridgeProcess bridge({"chrome-extension://termination/"}, environment());
        prepare(bridge);
        const auto start = std::chrono::steady_clock::now();
        bridge.signal(number);
        EXPECT_EQ(bridge.waitForExit(test::kBrowsersGrace), 0) << bridge.standardError();
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::kBrowsersGrace);
    }

    static std::string download(int n) {
        return R"({"action":"download","url":"https://h/)" + std::to_string(n) + R"("})";
    }

    // Our own loopback where we may, before any server listens on it.
    bool isolated = test::enterPrivateNetwork();
    test::TempDir data;
    test::NullOpener opener;
};

TEST_F(Termination, WhileADownloadWaitsForTheGroupLock) {
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour(test::Respond{503, ""});
    const auto container = data.path() / "group.app.nesk";
    std::filesystem::create_directories(container);
    const int lock = open((container / platform::kAppGroupLockFileName).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        expectPromptExit(number, [&](BridgeProcess& bridge) {
            const std::size_t before = server.requests().size();
            bridge.writeFrame(download(0));
            ASSERT_TRUE(server.waitForRequests(before + 1, 5s));
            std::this_thread::sleep_for(100ms);  // into the lock wait
        });
    }
    close(lock);
}

// Nothing listens, so every download falls back: the signal comes at a different point of
// the burst each run, with queueing, notifications, links and replies under way.
TEST_F(Termination, AtRandomPointsOfABurstOfFallbacks) {
    std::mt19937 random(6543);
    // At least one reply first, so the signal finds the host running its loop.
    std::uniform_int_distribution<int> repliesFirst(1, 40);
    for (int run = 0; run < kSignalledRuns; ++run) {
        const int wait = repliesFirst(random);
        SCOPED_TRACE("run " + std::to_string(run) + ", signal after " + std::to_string(wait) +
                     " replies");
        expectPromptExit(run % 2 == 0 ? SIGTERM : SIGINT, [&](BridgeProcess& bridge) {
            for (int n = 0; n < 200; ++n) {
                bridge.writeFrame(download(n));
            }
            for (int n = 0; n < wait; ++n) {
                ASSERT_TRUE(bridge.readReply());
            }
        });
    }
}

// The browser has stopped reading: the replies fill the pipe and the host cannot write more.
TEST_F(Termination, WithTheBrowsersPipeFull) {
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour(test::Respond{200, R"({"big":")" + std::string(256 * 1024, 'b') + R"("})"});
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        expectPromptExit(number, [&](BridgeProcess& bridge) {
            const std::size_t before = server.requests().size();
            for (int n = 0; n < 4; ++n) {
                bridge.writeFrame(R"({"action":"ping"})");
            }
            ASSERT_TRUE(server.waitForRequests(before + 4, 5s));
            std::this_thread::sleep_for(100ms);  // the replies pile up in the pipe
        });
    }
}

// A list file of `count` records, as the application would find it.
void writeLongList(const std::filesystem::path& container, int count) {
    std::filesystem::create_directories(container);
    std::string text = "[";
    for (int n = 0; n < count; ++n) {
        text += (n == 0 ? "" : ",") + std::string(R"({"url":"https://old.example/)") +
                std::to_string(n) + R"(","timestamp":1})";
    }
    text += "]";
    const int fd = open((container / "pending_safari_downloads.json").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(platform::writeAll(fd, text));
    close(fd);
}

// SIGTERM a few milliseconds after a burst of downloads: every one answered "queued" is in
// both stores, and so is every one the host had read, the bound allowing; the host still ends
// within the browser's grace. Each row is one thing that used to hold the stores up.
TEST_F(Termination, LosesNoDownloadItHadRead) {
    // Sanitizers slow the rewrite of a long list several times over: the bound then holds for
    // a tenth of the records.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kLongList = 15'000;
#else
    constexpr int kLongList = 150'000;
#endif
    struct Case {
        const char* what;
        bool heldLock;
        bool hungBus;
        int listRecords;
    };
    const Case cases[] = {
        {"server down", false, false, 0},
        {"a session bus that never answers", false, true, 0},
        {"the group lock held by another process", true, false, 0},
        {"a long list", false, false, kLongList},
    };
    constexpr int kDownloads = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        const auto container = home.path() / "group.app.nesk";
        std::filesystem::create_directories(container);
        if (c.listRecords > 0) {
            writeLongList(container, c.listRecords);
        }
        const test::SilentBus bus(home.path() / "bus");
        int lock = -1;
        if (c.heldLock) {
            lock = open((container / platform::kAppGroupLockFileName).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        BridgeProcess bridge(
            {"chrome-extension://termination/"},
            {{"XDG_DATA_HOME", home.path().string()},
             {"DBUS_SESSION_BUS_ADDRESS", c.hungBus ? bus.address() : "unix:path=/nonexistent"}});
        // A ping answered first: the host is running its loop, and takes the signal over.
        bridge.writeFrame(R"({"action":"ping"})");
        ASSERT_TRUE(bridge.readReply());
        std::string burst;
        for (int n = 0; n < kDownloads; ++n) {
            burst += test::frame(download(n));
        }
        bridge.writeRaw(burst);             // one write: the host reads it whole
        std::this_thread::sleep_for(30ms);  // read, and some under way
        const auto start = std::chrono::steady_clock::now();
        bridge.signal(SIGTERM);
        std::set<std::string> answered;
        while (const auto reply = bridge.readReply(3s)) {
            if (const auto* object = reply->if_object(); object && object->contains("schemeURL")) {
                answered.insert(std::string(object->at("schemeURL").get_string()));
            }
        }
        EXPECT_EQ(bridge.waitForExit(3s), 0) << bridge.standardError();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        if (lock >= 0) {
            close(lock);
        }

        const test::PendingStores stores(home.path());
        const auto list = stores.fileList().value_or(JsonArray{});
        const auto defaults = stores.defaultsList().value_or(JsonArray{});
        std::set<std::string> inList, inDefaults;
        for (const auto& url : test::urlsOf(list)) {
            inList.insert(url);
        }
        for (const auto& url : test::urlsOf(defaults)) {
            inDefaults.insert(url);
        }
        for (const auto& link : answered) {
            const std::string url = link.substr(std::string("nesk://add?url=").size());
            EXPECT_TRUE(inList.contains(url)) << url;
            EXPECT_TRUE(inDefaults.contains(url)) << url;
        }
        // Forty downloads on a fresh host are all read at once, and the bound holds for each
        // of these: none read is lost.
        for (int n = 0; n < kDownloads; ++n) {
            const std::string url = "https://h/" + std::to_string(n);
            EXPECT_TRUE(inList.contains(url) && inDefaults.contains(url)) << url;
        }
        EXPECT_EQ(list.size(), static_cast<std::size_t>(c.listRecords + kDownloads));
    }
}

// Logs that stop being read stop nothing: stderr a pipe nobody reads (no journal, no system
// log here, and every message logged at debug level) while 3,001 pings are answered; once the
// pipe is read again the next line says how many were dropped; and SIGTERM is still seen at once.
TEST_F(Termination, AStderrNobodyReadsBlocksNeitherRepliesNorTheSignal) {
    int errorPipe[2];
    ASSERT_EQ(pipe2(errorPipe, O_CLOEXEC), 0);
    BridgeProcess bridge({"chrome-extension://termination/"},
                         {{"XDG_DATA_HOME", data.path().string()},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                          {"NESK_LOG_DEBUG", "1"}},
                         errorPipe[1]);
    close(errorPipe[1]);
    constexpr int kPings = 3001;
    std::thread writer([&] {
        for (int n = 0; n < kPings; ++n) {
            bridge.writeFrame(R"({"action":"ping","pad":")" + std::string(200, 'p') + R"("})");
        }
    });
    int answered = 0;
    while (answered < kPings && bridge.readReply(5s)) {
        ++answered;
    }
    writer.join();
    EXPECT_EQ(answered, kPings);

    ASSERT_EQ(fcntl(errorPipe[0], F_SETFL, O_NONBLOCK), 0);
    char buffer[65536];
    while (read(errorPipe[0], buffer, sizeof buffer) > 0) {
    }
    bridge.writeFrame(R"({"action":"ping"})");
    ASSERT_TRUE(bridge.readReply());
    std::string resumed;
    for (const auto until = std::chrono::steady_clock::now() + test::kBridgeWait;
         resumed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
        if (const auto got = read(errorPipe[0], buffer, sizeof buffer); got > 0) {
            resumed.append(buffer, static_cast<std::size_t>(got));
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_NE(resumed.find(" log lines were dropped: the log did not take them\n"),
              std::string::npos)
        << resumed;

    const auto start = std::chrono::steady_clock::now();
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.waitForExit(test::kBrowsersGrace), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kBrowsersGrace);
    close(errorPipe[0]);
}

// SIGTERM while a reply is half written: a browser that goes on reading gets the rest of the
// frame, never a torn one, and then the end of output.
TEST_F(Termination, AReplyHalfWrittenIsFinished) {
    test::FixtureServer server{test::kLocalServerPort};
    const std::string body = R"({"big":")" + std::string(900 * 1024, 'b') + R"("})";
    server.setBehaviour(test::Respond{200, body});
    BridgeProcess bridge({"chrome-extension://termination/"}, environment());
    bridge.writeFrame(R"({"action":"ping"})");
    const auto head = bridge.readBytes(64 * 1024);
    ASSERT_TRUE(head);
    std::uint32_t length = 0;
    std::memcpy(&length, head->data(), sizeof length);
    ASSERT_GT(length + 4, head->size());
    bridge.signal(SIGTERM);
    const auto rest = bridge.readBytes(length + 4 - head->size());
    ASSERT_TRUE(rest) << "the frame was torn";
    EXPECT_EQ(platform::readJson((*head + *rest).substr(4)), platform::readJson(body));
    EXPECT_TRUE(bridge.outputEnds());
    EXPECT_EQ(bridge.waitForExit(test::kBrowsersGrace), 0);
}

// A browser that stops reading replies: the host stops reading messages once the replies it
// holds reach their bound, so the browser's own pipe holds the rest, and nothing is lost: once
// the browser reads again every message is answered, in order.
TEST_F(Termination, ABrowserThatNeverReadsHoldsTheHostBack) {
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour(test::Respond{200, R"({"big":")" + std::string(500 * 1024, 'b') + R"("})"});
    BridgeProcess bridge({"chrome-extension://termination/"}, environment());
    constexpr int kPings = 3000;
    std::thread writer([&] {
        for (int n = 0; n < kPings; ++n) {
            bridge.writeFrame(R"({"action":"ping"})");
        }
    });
    // Until the requests stop coming: the host has stopped reading.
    for (std::size_t seen = 0; seen < kPings; seen = server.requests().size()) {
        if (!server.waitForRequests(seen + 1, 2s)) {
            break;
        }
    }
    EXPECT_LT(server.requests().size(), 200u) << "the host went on reading";
    for (int n = 0; n < kPings; ++n) {
        const auto reply = bridge.readReply();
        ASSERT_TRUE(reply) << "no reply " << n;
        ASSERT_TRUE(reply->is_object() && reply->get_object().contains("big"))
            << n << ": " << *reply;
    }
    writer.join();
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kPings));
}

}  // namespace
}  // namespace nesk::host
