// SPDX-License-Identifier: MIT
// The real binary over its stdio protocol against a fixture server on the local port.
#include "support/bridge_process.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

#include <unistd.h>

namespace nesk::host {
namespace {
using test::kMalformed;
using test::kNotRunning;

using namespace std::chrono_literals;
using test::BridgeProcess;

// The binary against a fixture server on the local server's own port.
class Binary : public testing::Test {
  protected:
    BridgeProcess start(std::vector<std::string> args = {"chrome-extension://test/"}) {
        return BridgeProcess(std::move(args), environment());
    }
    std::map<std::string, std::string> environment() const {
        return {{"XDG_DATA_HOME", data.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    }

    test::TempDir data;
    test::FixtureServer server{test::kLocalServerPort};
};

TEST_F(Binary, RelaysEachFrameAndExitsCleanlyAtEndOfInput) {
    server.setBehaviour(test::Respond{200, R"({"pong":true})"});
    auto bridge = start();
    bridge.writeFrame(R"({"action":"ping"})");
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"pong", true}}));
    bridge.writeFrame(R"({"action":"status"})");
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"pong", true}}));
    bridge.closeInput();
    EXPECT_TRUE(bridge.outputEnds());
    EXPECT_EQ(bridge.waitForExit(), 0);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Binary, EveryWayABrowserStartsItSpeaksNativeMessaging) {
    const std::vector<std::vector<std::string>> starts = {
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
        {"/home/u/.mozilla/native-messaging-hosts/app.nesk.bridge.json", "ext@nesk.app"},
        {},  // no arguments, stdin a pipe
    };
    for (const auto& args : starts) {
        auto bridge = start(args);
        bridge.writeFrame(R"({"action":"ping"})");
        EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"ok", true}}));
        bridge.closeInput();
        EXPECT_EQ(bridge.waitForExit(), 0);
    }
}

TEST_F(Binary, RepliesKeepArrivalOrderWhenTheServerAnswersOutOfOrder) {
    server.setBehaviour([](const test::RecordedRequest& request) -> test::Behaviour {
        if (request.target == "/status") {
            return test::Trickle{{R"({"slow":true})"}, 300ms};
        }
        return test::Respond{200, R"({"fast":true})"};
    });
    auto bridge = start();
    bridge.writeFrame(R"({"action":"status"})");
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    bridge.writeFrame(R"({"action":"ping"})");
    bridge.writeFrame(R"({"action":"Ping"})");
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"slow", true}}));
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"fast", true}}));
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"error", "unknown action"}}));
}

TEST_F(Binary, CorrelatedRepliesLeaveAsSoonAsReady) {
    server.setBehaviour([](const test::RecordedRequest& request) -> test::Behaviour {
        if (request.target == "/status") {
            return test::Trickle{{R"({"slow":true})"}, 500ms};
        }
        return test::Respond{200, R"({"fast":true})"};
    });
    auto bridge = start();
    bridge.writeFrame(R"({"id":"a","message":{"action":"status"}})");
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    bridge.writeFrame(R"({"id":2,"message":{"action":"ping"}})");
    EXPECT_EQ(bridge.readReply(),
              JsonValue(JsonObject{{"id", 2}, {"reply", JsonObject{{"fast", true}}}}));
    EXPECT_EQ(bridge.readReply(),
              JsonValue(JsonObject{{"id", "a"}, {"reply", JsonObject{{"slow", true}}}}));
    // With an "action" it is a plain message, relayed whole.
    bridge.writeFrame(R"({"id":3,"message":"m","action":"ping"})");
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"fast", true}}));
}

TEST_F(Binary, BadFramesGetOneMalformedReplyEach) {
    auto bridge = start();
    bridge.writeFrame("not json");
    bridge.writeFrame("");
    bridge.writeFrame("42");
    bridge.writeFrame(R"({"action":"ping"} trailing)");
    bridge.writeFrame(std::string(300, '[') + std::string(300, ']'));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bridge.readReply(), JsonValue(kMalformed)) << i;
    }
    bridge.writeFrame(R"({"action":"ping"})");
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"ok", true}}));
}

TEST_F(Binary, AnOversizedLengthIsRefusedAndEndsTheStream) {
    auto bridge = start();
    const std::uint32_t huge = 0xFFFFFFF0u;
    std::string header(sizeof(huge), '\0');
    std::memcpy(header.data(), &huge, sizeof(huge));
    bridge.writeRaw(header + std::string(1000, 'x') + test::frame(R"({"action":"ping"})"));
    EXPECT_EQ(bridge.readReply(), JsonValue(kMalformed));
    EXPECT_TRUE(bridge.outputEnds());
    EXPECT_EQ(bridge.waitForExit(), 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Binary, ATruncatedFrameAtEndOfInputIsAnsweredOnce) {
    auto bridge = start();
    bridge.writeFrame(R"({"action":"ping"})");
    bridge.writeRaw(test::frame(R"({"action":"ping"})").substr(0, 9));
    bridge.closeInput();
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"ok", true}}));
    EXPECT_EQ(bridge.readReply(), JsonValue(kMalformed));
    EXPECT_TRUE(bridge.outputEnds());
    EXPECT_EQ(bridge.waitForExit(), 0);
}

TEST_F(Binary, ALargeMessageIsReadWhole) {
    auto bridge = start();
    const std::string big(8 * 1024 * 1024, 'u');
    bridge.writeFrame(R"({"action":"batch","urls":[")" + big + R"("]})");
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"ok", true}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.size(), big.size() + 13);
}

TEST_F(Binary, AReplyBeyondWhatTheBrowserTakesIsReplacedByAnError) {
    const std::string fits(1024 * 1024 - 8, 'a');  // {"a":"..."} is exactly 1 MiB
    server.setBehaviour([fits](const test::RecordedRequest& request) -> test::Behaviour {
        const std::string value = request.target == "/ping" ? fits : fits + "a";
        return test::Respond{200, R"({"a":")" + value + R"("})"};
    });
    auto bridge = start();
    bridge.writeFrame(R"({"action":"ping"})");
    auto reply = bridge.readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 1024u * 1024u);
    bridge.writeFrame(R"({"action":"status"})");
    EXPECT_EQ(bridge.readFrame().value_or("none").substr(0, 100),
              R"({"error":"reply too large for the browser"})");

    // A correlated reply keeps its envelope, so the extension can still match it; the envelope
    // counts towards the limit, so the reply that fits alone no longer does.
    for (const char* action : {"status", "ping"}) {
        SCOPED_TRACE(action);
        bridge.writeFrame(std::string(R"({"id":7,"message":{"action":")") + action + "\"}}");
        EXPECT_EQ(
            bridge.readReply(),
            JsonValue(JsonObject{
                {"id", 7}, {"reply", JsonObject{{"error", "reply too large for the browser"}}}}));
    }
}

TEST_F(Binary, RequestsInFlightAtEndOfInputAreFinished) {
    server.setBehaviour(test::Trickle{{R"({"late":true})"}, 400ms});
    auto bridge = start();
    bridge.writeFrame(R"({"action":"status"})");
    bridge.writeFrame(R"({"action":"ping"})");
    bridge.closeInput();
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"late", true}}));
    EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"late", true}}));
    EXPECT_EQ(bridge.waitForExit(), 0);
}

TEST(BinaryWithoutServer, NoServerMeansTheAppIsNotRunning) {
    test::TempDir data;
    BridgeProcess bridge({}, {{"XDG_DATA_HOME", data.path().string()}});
    bridge.writeFrame(R"({"action":"ping"})");
    EXPECT_EQ(bridge.readReply(), JsonValue(kNotRunning));
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);
}

TEST_F(Binary, TerminationSignalsEndItPromptly) {
    for (int number : {SIGTERM, SIGINT}) {
        server.setBehaviour(test::Stall{});
        auto bridge = start();
        bridge.writeFrame(R"({"action":"status"})");
        ASSERT_TRUE(server.waitForRequests(server.requests().size() + 1, 5s));
        const auto start = std::chrono::steady_clock::now();
        bridge.signal(number);
        EXPECT_EQ(bridge.waitForExit(test::kBrowsersGrace), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::kBrowsersGrace);
    }
}

TEST_F(Binary, TheBrowserClosingItsEndDoesNotKillIt) {
    server.setBehaviour(test::Trickle{{R"({"late":true})"}, 300ms});
    auto bridge = start();
    bridge.writeFrame(R"({"action":"status"})");
    bridge.closeOutput();  // nobody will read the reply
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);
}

TEST_F(Binary, LogLinesGoToStderrAndStayPrivate) {
    if (access("/run/systemd/journal/socket", W_OK) == 0) {
        GTEST_SKIP() << "a journal listens here, so the lines go there";
    }
    // Debug entries are written only when asked for; error entries always.
    {
        auto quiet = start();
        quiet.writeFrame(R"({"action":"ping"})");
        quiet.writeFrame(R"({"action":"Ping"})");
        ASSERT_TRUE(quiet.readReply());
        ASSERT_TRUE(quiet.readReply());
        quiet.closeInput();
        ASSERT_EQ(quiet.waitForExit(), 0);
        const std::string log = quiet.standardError();
        EXPECT_EQ(log.find("Received message"), std::string::npos) << log;
        EXPECT_NE(log.find("Unknown action requested: <private>"), std::string::npos) << log;
    }

    auto env = environment();
    env["NESK_LOG_DEBUG"] = "1";
    BridgeProcess bridge({"chrome-extension://test/"}, env);
    bridge.writeFrame(R"({"action":"ping","cookies":"secret=1"})");
    ASSERT_TRUE(bridge.readReply());
    bridge.closeInput();
    ASSERT_EQ(bridge.waitForExit(), 0);
    const std::string log = bridge.standardError();
    EXPECT_NE(log.find("Received message from Safari extension: <private>"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);

    // Asked to, the log shows the message itself.
    env["NESK_LOG_PRIVATE"] = "1";
    BridgeProcess revealing({"chrome-extension://test/"}, env);
    revealing.writeFrame(R"({"action":"ping","cookies":"secret=1"})");
    ASSERT_TRUE(revealing.readReply());
    revealing.closeInput();
    ASSERT_EQ(revealing.waitForExit(), 0);
    EXPECT_NE(
        revealing.standardError().find(R"(extension: {"action":"ping","cookies":"secret=1"})"),
        std::string::npos)
        << revealing.standardError();
}

// An error that comes once per message (a browser sending the same wrong action, a server that
// is down) is written five times a minute, not once per message: a burst cannot flood the log.
TEST_F(Binary, AnErrorLineThatRepeatsIsWrittenFiveTimesAMinute) {
    if (access("/run/systemd/journal/socket", W_OK) == 0) {
        GTEST_SKIP() << "a journal listens here, so the lines go there";
    }
    auto bridge = start();
    for (int n = 0; n < 40; ++n) {
        bridge.writeFrame(R"({"action":"Ping"})");
    }
    for (int n = 0; n < 40; ++n) {
        ASSERT_TRUE(bridge.readReply());
    }
    bridge.closeInput();
    ASSERT_EQ(bridge.waitForExit(), 0);
    const std::string log = bridge.standardError();
    std::size_t lines = 0;
    for (auto at = log.find("Unknown action requested"); at != std::string::npos;
         at = log.find("Unknown action requested", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 5u) << log;
}

}  // namespace
}  // namespace nesk::host
