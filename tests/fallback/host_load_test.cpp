// SPDX-License-Identifier: MIT
// Many host processes queueing at once, as when a browser sends a burst of downloads while the
// Nesk application is not running: browsers start one host per message or per port.
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/pending_stores.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nesk::fallback {
namespace {

using namespace std::chrono_literals;
using test::BridgeProcess;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented builds run several times slower; the same fan-in, fewer messages.
constexpr int kHosts = 100;
constexpr int kEach = 10;
#else
constexpr int kHosts = 100;
constexpr int kEach = 50;
#endif

std::string urlOf(int host, int message) {
    return "https://load.example/" + std::to_string(host) + "/" + std::to_string(message);
}

TEST(HostLoad, AHundredHostsAtOnceQueueEveryDownloadExactlyOnce) {
    const test::LocalServerDown down;
    const test::TempDir data;
    const test::NullOpener opener;
    const std::map<std::string, std::string> env{
        {"XDG_DATA_HOME", data.path().string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};

    std::vector<std::unique_ptr<BridgeProcess>> hosts;
    for (int h = 0; h < kHosts; ++h) {
        // Half as Chromium starts a host, half as Firefox does.
        std::vector<std::string> args{"chrome-extension://loadtest/"};
        if (h % 2 == 1) {
            args = {"/home/u/.mozilla/native-messaging-hosts/app.nesk.bridge.json", "x@nesk.app"};
        }
        hosts.push_back(std::make_unique<BridgeProcess>(std::move(args), env));
    }
    // Every host gets its whole burst before any reply is read, so they all contend at once.
    for (int h = 0; h < kHosts; ++h) {
        for (int i = 0; i < kEach; ++i) {
            hosts[h]->writeFrame(R"({"action":"download","url":")" + urlOf(h, i) + R"("})");
        }
        hosts[h]->closeInput();
    }

    int queued = 0;
    for (int h = 0; h < kHosts; ++h) {
        for (int i = 0; i < kEach; ++i) {
            const auto reply = hosts[h]->readReply(120s);
            ASSERT_TRUE(reply) << "host " << h << " message " << i << ": no reply (" << down.how()
                               << ")\n"
                               << hosts[h]->standardError();
            const JsonValue expected = JsonObject{{"status", "queued"},
                                                  {"fallback", "scheme"},
                                                  {"schemeURL", "nesk://add?url=" + urlOf(h, i)}};
            EXPECT_EQ(*reply, expected) << "host " << h << " message " << i;
            queued += *reply == expected;
        }
        EXPECT_TRUE(hosts[h]->outputEnds());
        EXPECT_EQ(hosts[h]->waitForExit(60s), 0) << "host " << h;
    }
    EXPECT_EQ(queued, kHosts * kEach);

    std::set<std::string> expected;
    for (int h = 0; h < kHosts; ++h) {
        for (int i = 0; i < kEach; ++i) {
            expected.insert(urlOf(h, i));
        }
    }
    const test::PendingStores stores(data.path());
    for (const auto& [name, list] :
         {std::pair{"file", stores.fileList()}, std::pair{"defaults", stores.defaultsList()}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(list);
        const auto urls = test::urlsOf(*list);
        // Distinct urls throughout, so the set and the count together say: each exactly once.
        EXPECT_EQ(urls.size(), expected.size());
        EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()), expected);
    }
}

}  // namespace
}  // namespace nesk::fallback
