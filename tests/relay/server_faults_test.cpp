// SPDX-License-Identifier: MIT
// A local server that misbehaves in ways a busy or broken application does: it falls silent
// part-way, writes a byte at a time, or never reads what it is sent.
#include "endpoint/safari_web_extension_handler.hpp"
#include "support/fixture_server.hpp"
#include "support/recording.hpp"
#include "support/replies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace nesk::relay {
namespace {
using test::kNotRunning;

using namespace std::chrono_literals;
using endpoint::SafariWebExtensionHandler;
using test::RecordingContext;

const std::string kTimedOut = "LocalServer communication failed: %s|The request timed out.";

class ServerFaults : public testing::Test {
  protected:
    // Sends the message and waits for its reply; the context stays with the test, so that a
    // second completion arriving later would still be seen.
    JsonValue send(const JsonObject& message) {
        const auto handler =
            SafariWebExtensionHandler::initWithLocalServerURLForTesting(server.baseURL());
        contexts.push_back(RecordingContext::withMessage(message));
        handler->beginRequestWithExtensionContext(contexts.back());
        return contexts.back()->waitForReply().value_or(nullptr);
    }
    void TearDown() override {
        for (const auto& context : contexts) {
            EXPECT_EQ(context->completions().size(), 1u);
        }
    }

    test::FixtureServer server;
    test::RecordingLogSink log;
    std::vector<std::shared_ptr<RecordingContext>> contexts;
};

TEST_F(ServerFaults, SilenceAfterTheHeadersEndsInOneNotRunningReplyAfterTheTimeout) {
    const std::string headers =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n";
    for (const std::string& sent : {headers, headers + R"({"half":)"}) {
        SCOPED_TRACE(sent);
        server.setBehaviour(test::SendThenHold{sent});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send(JsonObject{{"action", "status"}}), kNotRunning);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 1900ms);
        EXPECT_LT(elapsed, 5s);
        EXPECT_EQ(log.errors().back(), kTimedOut);
    }
}

TEST_F(ServerFaults, AResponseWrittenOneByteAtATimeIsRelayedWhole) {
    const std::string body = R"({"name":"ü.zip","sizes":[1,2.5,{"x":null}]})";
    const JsonValue object = platform::readJson(body).value();
    const auto chunk = [](std::string_view bytes) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return size + std::string(bytes) + "\r\n";
    };
    struct Case {
        const char* name;
        std::string response;
        JsonValue reply;
    };
    const Case cases[] = {
        {"with a length",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         object},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, 9)) +
             chunk(body.substr(9)) + "0\r\n\r\n",
         object},
        {"ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, object},
        {"busy", "HTTP/1.1 503 Busy\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
         JsonObject{{"a", 1}, {"httpStatus", 503}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setBehaviour(test::ByteAtATime{c.response});
        EXPECT_EQ(send(JsonObject{{"action", "ping"}}), c.reply);
    }
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{
                  "LocalServer returned HTTP 503 Service Unavailable for action: %s|ping"});
}

// The body fills every socket buffer between us and a server that never reads it, so the write
// itself never finishes: only the timeout ends it, with one reply (send() waits 10 s for it).
TEST_F(ServerFaults, AServerThatNeverReadsALargeBodyGetsOneReplyWithinTheTimeout) {
    server.setBehaviour(test::NeverRead{});
    const JsonObject message{{"action", "batch"},
                             {"urls", JsonArray{std::string(16 * 1024 * 1024, 'u')}}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(message), kNotRunning);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_EQ(log.errors(), std::vector<std::string>{kTimedOut});
}

// Sending counts as progress as much as receiving: a server that takes its time over a large
// body, but never falls silent for as long as the timeout, gets all of it and is relayed.
TEST_F(ServerFaults, AServerThatReadsALargeBodySlowlyButSteadilyIsNotCutOff) {
    server.setBehaviour(
        test::ReadSlowly{512 * 1024, 100ms, test::Respond{200, R"({"took":"long"})"}});
    const std::string urls(16 * 1024 * 1024, 'u');
    EXPECT_EQ(send(JsonObject{{"action", "batch"}, {"urls", JsonArray{urls}}}),
              (JsonObject{{"took", "long"}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.size(), urls.size() + 13);
    EXPECT_TRUE(log.errors().empty());
}

}  // namespace
}  // namespace nesk::relay
