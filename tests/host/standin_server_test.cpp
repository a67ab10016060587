// SPDX-License-Identifier: MIT
// The stand-in for the Nesk application (tools/standin_server.py) on the local server's port,
// spoken to through the real binary.
#include "platform/text/json.hpp"
#include "support/bridge_process.hpp"
#include "support/child_process.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace nesk::host {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

class StandIn : public testing::Test {
  protected:
    std::unique_ptr<test::CapturedChild> startStandIn(std::vector<std::string> options) {
        std::vector<std::string> args{NESK_SOURCE_DIR "/tools/standin_server.py", "--port",
                                      std::to_string(test::kLocalServerPort)};
        args.insert(args.end(), options.begin(), options.end());
        auto standin = std::make_unique<test::CapturedChild>("python3", args);
        const auto banner = standin->readLine(20s);
        EXPECT_TRUE(banner && banner->starts_with("stand-in listening on http://" +
                                                  test::kLocalServerAuthority))
            << banner.value_or("(nothing)") << standin->errors();
        return standin;
    }
    JsonValue send(std::string_view message) {
        test::BridgeProcess bridge({"chrome-extension://test/"},
                                   {{"XDG_DATA_HOME", data.path().string()},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
        bridge.writeFrame(message);
        auto reply = bridge.readReply();
        bridge.closeInput();
        EXPECT_EQ(bridge.waitForExit(), 0);
        return reply.value_or(JsonValue("no reply"));
    }

    test::TempDir data;
};

TEST_F(StandIn, AnswersThePingAndADownloadAndPrintsWhatItGot) {
    auto standin = startStandIn({});
    EXPECT_EQ(send(R"({"action":"ping"})"),
              JsonValue(JsonObject{
                  {"status", "ok"}, {"app", "Nesk (stand-in)"}, {"version", "0.0-standin"}}));
    EXPECT_EQ(standin->readLine(5s), "GET /ping");
    EXPECT_THAT(standin->readLine(5s).value_or(""), StartsWith("  -> 200 "));

    EXPECT_EQ(send(R"({"action":"download","url":"https://example.com/f.zip"})"),
              JsonValue(JsonObject{{"status", "added"}, {"id", 1}}));
    EXPECT_EQ(standin->readLine(5s), R"(POST /download {"url":"https://example.com/f.zip"})");

    standin->signal(SIGTERM);
    EXPECT_EQ(standin->waitForExit(10s), 0);
}

TEST_F(StandIn, BusyModeAnswers503AndExitAfterEndsIt) {
    auto standin = startStandIn({"--busy", "--exit-after", "1"});
    const auto reply = send(R"({"action":"ping"})");
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.as_object().at("httpStatus"), JsonValue(503));
    EXPECT_EQ(standin->waitForExit(10s), 0);
    ASSERT_TRUE(standin->readToEnd(5s));
    EXPECT_THAT(standin->output(), HasSubstr("-> 503"));
}

}  // namespace
}  // namespace nesk::host
