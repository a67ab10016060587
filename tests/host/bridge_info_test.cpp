// SPDX-License-Identifier: MIT
// The host-local "bridgeInfo" action, over the real binary's stdio: answered with no local
// server, on a port as a correlated reply too, from what the desktop and the pending list say.
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include "build_version.hpp"

#include <gtest/gtest.h>

namespace nesk::host {
namespace {

using test::BridgeProcess;

class BridgeInfo : public testing::Test {
  protected:
    BridgeProcess start() {
        return BridgeProcess({"chrome-extension://test/"},
                             {{"XDG_DATA_HOME", data.path().string()}});
    }

    test::TempDir data;
    test::FakeOpener opener;
};

TEST_F(BridgeInfo, TheHostAnswersItselfWithItsVersionHandlerSandboxAndPendingCount) {
    test::FixtureServer server{test::kLocalServerPort};
    auto bridge = start();
    bridge.writeFrame(R"({"action":"bridgeInfo","extra":1})");
    const auto reply = bridge.readReply();
    ASSERT_TRUE(reply && reply->is_object());
    const auto& info = reply->get_object();
    EXPECT_EQ(info.at("bridge"), "nesk-bridge");
    EXPECT_EQ(info.at("version"), JsonValue(settings::kVersion));
    EXPECT_EQ(info.at("sandbox"), "none");
    EXPECT_EQ(info.at("pendingDownloads"), 0);
    EXPECT_EQ(info.at("schemeHandler"), JsonValue(JsonObject{{"registered", true},
                                                             {"desktopId", "nesk-fake.desktop"},
                                                             {"name", "Nesk (test)"}}));
    // Two downloads the busy server cannot take join the list it counts.
    server.setBehaviour(test::Respond{503, ""});
    bridge.writeFrame(R"({"action":"download","url":"https://h.example/1"})");
    bridge.writeFrame(R"({"action":"sendURL","url":"https://h.example/2"})");
    for (int n = 0; n < 2; ++n) {
        const auto queued = bridge.readReply();
        ASSERT_TRUE(queued && queued->is_object());
        EXPECT_EQ(queued->get_object().at("status"), "queued");
    }
    // Asked on a port, as the extension does: the reply carries the request's id.
    bridge.writeFrame(R"({"id":"i-1","message":{"action":"bridgeInfo"}})");
    const auto tagged = bridge.readReply();
    ASSERT_TRUE(tagged && tagged->is_object());
    EXPECT_EQ(tagged->at("id"), "i-1");
    EXPECT_EQ(tagged->at("reply").at("pendingDownloads"), 2);
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);
    // Only the two downloads reached the local server.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(BridgeInfo, NoRegisteredHandlerIsSaid) {
    opener.desktop().setRegistration(test::SchemeRegistration::none);
    auto bridge = start();
    bridge.writeFrame(R"({"action":"bridgeInfo"})");
    const auto reply = bridge.readReply();
    ASSERT_TRUE(reply && reply->is_object());
    EXPECT_EQ(reply->at("schemeHandler"), JsonValue(JsonObject{{"registered", false}}));
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);
}

}  // namespace
}  // namespace nesk::host
