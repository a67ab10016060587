// SPDX-License-Identifier: MIT
// Work that may block (the group lock, the session bus) holds up only the download it belongs
// to: other messages on the same port are still carried out and answered meanwhile.
#include "platform/services/app_group_lock.hpp"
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
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace nesk::host {
namespace {

using namespace std::chrono_literals;
using test::BridgeProcess;

const JsonValue kPong = JsonObject{{"pong", true}};

JsonValue queuedReply(const std::string& url) {
    return JsonObject{{"status", "queued"},
                      {"fallback", "scheme"},
                      {"schemeURL", "nesk://add?url=" + url},
                      {"httpStatus", 503}};
}

// The server is busy for downloads, so each one is queued; it answers pings at once.
class BlockingWork : public testing::Test {
  protected:
    BlockingWork() {
        server.setBehaviour([](const test::RecordedRequest& request) -> test::Behaviour {
            if (request.target == "/download") {
                return test::Respond{503, ""};
            }
            return test::Respond{200, R"({"pong":true})"};
        });
    }

    std::map<std::string, std::string> environment(const std::string& bus) const {
        return {{"XDG_DATA_HOME", data.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", bus}};
    }

    // Correlated pings, so each reply may leave as soon as it is ready.
    static void sendPings(BridgeProcess& bridge, int count) {
        for (int n = 0; n < count; ++n) {
            bridge.writeFrame(R"({"id":)" + std::to_string(n) + R"(,"message":{"action":"ping"}})");
        }
    }
    // The next `count` replies are the pings', in whatever order they were ready.
    static void expectPings(BridgeProcess& bridge, int count) {
        std::set<std::int64_t> answered;
        for (int n = 0; n < count; ++n) {
            const auto reply = bridge.readReply();
            ASSERT_TRUE(reply && reply->is_object()) << "no reply " << n;
            const auto& object = reply->get_object();
            ASSERT_TRUE(object.contains("id") && object.at("id").is_int64())
                << "reply " << n << " should be a ping's: " << platform::writeJson(*reply).value();
            EXPECT_EQ(object.at("reply"), kPong);
            answered.insert(object.at("id").get_int64());
        }
        EXPECT_EQ(answered.size(), static_cast<std::size_t>(count));
    }

    // Our own loopback where we may, before the server listens on it.
    bool isolated = test::enterPrivateNetwork();
    test::TempDir data;
    test::NullOpener opener;
    test::FixtureServer server{test::kLocalServerPort};
};

// The test holds the group lock until the pings behind the download are answered, so they can
// only be answered if the lock wait blocks nothing but the download.
TEST_F(BlockingWork, PingsBehindADownloadWaitingForTheGroupLockAreAnswered) {
    const auto container = data.path() / "group.app.nesk";
    std::filesystem::create_directories(container);
    const int lock = open((container / platform::kAppGroupLockFileName).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    BridgeProcess bridge({"chrome-extension://blocking/"}, environment("unix:path=/nonexistent"));
    bridge.writeFrame(R"({"action":"download","url":"https://h/locked"})");
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    sendPings(bridge, 5);
    expectPings(bridge, 5);

    close(lock);
    EXPECT_EQ(bridge.readReply(), queuedReply("https://h/locked"));
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);
    EXPECT_EQ(test::PendingStores(data.path()).fileList().value_or(JsonArray{}).size(), 1u);
}

// Each download's change notification and portal call wait on the hung bus until they give up;
// that comes after the download's reply, so neither the downloads' replies nor the pings sent
// behind them wait for it.
TEST_F(BlockingWork, PingsBehindDownloadsOnAHungSessionBusAreAnswered) {
    const test::SilentBus bus(data.path() / "bus");
    BridgeProcess bridge({"chrome-extension://blocking/"}, environment(bus.address()));
    for (int n = 0; n < 3; ++n) {
        bridge.writeFrame(R"({"action":"download","url":"https://h/)" + std::to_string(n) +
                          R"("})");
    }
    ASSERT_TRUE(server.waitForRequests(3, 5s));
    sendPings(bridge, 5);
    std::set<std::string> replies;
    for (int n = 0; n < 8; ++n) {
        const auto reply = bridge.readReply();
        ASSERT_TRUE(reply) << "no reply " << n;
        replies.insert(platform::writeJson(*reply).value());
    }
    std::set<std::string> expected;
    for (int n = 0; n < 3; ++n) {
        expected.insert(platform::writeJson(queuedReply("https://h/" + std::to_string(n))).value());
    }
    for (int n = 0; n < 5; ++n) {
        expected.insert(platform::writeJson(JsonObject{{"id", n}, {"reply", kPong}}).value());
    }
    EXPECT_EQ(replies, expected);
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(30s), 0);
    EXPECT_EQ(test::PendingStores(data.path()).fileList().value_or(JsonArray{}).size(), 3u);
}

// Plain replies keep arrival order, so a ping behind ten downloads waits for their replies:
// those come once each is stored, not after its change notification and link on the hung bus
// (a second each). The 3 s allowed here is far beyond the storing and far short of the bus.
TEST_F(BlockingWork, APlainPingBehindTenDownloadsOnAHungBusIsNotHeldByTheBus) {
    const test::SilentBus bus(data.path() / "bus");
    BridgeProcess bridge({"chrome-extension://blocking/"}, environment(bus.address()));
    for (int n = 0; n < 10; ++n) {
        bridge.writeFrame(R"({"action":"download","url":"https://h/)" + std::to_string(n) +
                          R"("})");
    }
    bridge.writeFrame(R"({"action":"ping"})");
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(bridge.readReply(3s), queuedReply("https://h/" + std::to_string(n)));
    }
    EXPECT_EQ(bridge.readReply(3s), kPong);
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(30s), 0);
    EXPECT_EQ(test::PendingStores(data.path()).fileList().value_or(JsonArray{}).size(), 10u);
}

}  // namespace
}  // namespace nesk::host
