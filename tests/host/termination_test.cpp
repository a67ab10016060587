// SPDX-License-Identifier: MIT
// SIGTERM and SIGINT end the host within a second whatever it is doing, and cleanly: in the
// sanitizer builds a use of something already destroyed would end it with an error status.
#include "platform/services/app_group_lock.hpp"
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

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
    // with status 0, within a second.
    void expectPromptExit(int number, const std::function<void(BridgeProcess&)>& prepare) {
        BridgeProcess bridge({"chrome-extension://termination/"}, environment());
        prepare(bridge);
        const auto start = std::chrono::steady_clock::now();
        bridge.signal(number);
        EXPECT_EQ(bridge.waitForExit(1s), 0) << bridge.standardError();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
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

}  // namespace
}  // namespace nesk::host
