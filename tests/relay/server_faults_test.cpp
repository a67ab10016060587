// SPDX-License-Identifier: MIT
// A local server that misbehaves in ways a busy or broken application does: it falls silent
// part-way, writes a byte at a time, or never reads what it is sent.
#include "endpoint/safari_web_extension_handler.hpp"
#include "support/fixture_server.hpp"
#include "support/recording.hpp"
#include "support/replies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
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

namespace nesk::relay {
namespace {

using namespace std::chrono_literals;
using endpoint::SafariWebExtensionHandler;
using test::RecordingContext;

// A server that keeps connections open between requests, as HTTP/1.1 servers do, and closes
// one idle for `idle`.
class KeptConnections : public testing::Test {
  protected:
    explicit KeptConnections(std::chrono::milliseconds idle = 30ms)
        : server{0, test::Listening{.keepAliveIdle = idle}} {}

    JsonValue send(const JsonObject& message) {
        const auto handler =
            SafariWebExtensionHandler::initWithLocalServerURLForTesting(server.baseURL());
        auto context = RecordingContext::withMessage(message);
        handler->beginRequestWithExtensionContext(context);
        auto reply = context->waitForReply();
        EXPECT_EQ(context->completions().size(), 1u);
        return reply.value_or(nullptr);
    }

    test::FixtureServer server;
    test::RecordingLogSink log;
    const JsonValue ok = JsonObject{{"ok", true}};
};

// A server patient enough that no pause of a loaded machine between two requests outlasts it.
class PatientlyKeptConnections : public KeptConnections {
  protected:
    PatientlyKeptConnections() : KeptConnections(10s) {}
};

TEST_F(PatientlyKeptConnections, RequestsInQuickSuccessionShareOneConnection) {
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(send(JsonObject{{"action", n % 2 ? "ping" : "download"}, {"url", "u"}}), ok);
    }
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_EQ(server.connections(), 1u);
}

// The server closes a connection idle for 30 ms; whatever comes next, a GET (within the 2 s a
// GET may reuse a connection) or a POST (within its 100 ms), finds the connection closed
// before sending and takes a new one.
TEST_F(KeptConnections, AConnectionTheServerClosedIsNotUsed) {
    EXPECT_EQ(send(JsonObject{{"action", "ping"}}), ok);
    ASSERT_TRUE(server.waitForClosedConnections(1, 10s));
    EXPECT_EQ(send(JsonObject{{"action", "status"}}), ok);
    ASSERT_TRUE(server.waitForClosedConnections(2, 10s));
    EXPECT_EQ(send(JsonObject{{"action", "download"}, {"url", "u"}}), ok);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_TRUE(log.errors().empty());
}

// A kept connection that the server drops after reading a request, without a byte of answer:
// a GET is sent once more on a new connection; a POST is never sent twice.
TEST_F(KeptConnections, OnlyAGetIsSentAgainWhenAKeptConnectionFails) {
    for (const char* action : {"ping", "download"}) {
        SCOPED_TRACE(action);
        test::FixtureServer dropping{0, test::Listening{.keepAliveIdle = 1000ms}};
        std::atomic<int> seen = 0;
        dropping.setBehaviour([&seen](const test::RecordedRequest&) {
            // The chooser also looks once at each new connection before reading.
            return ++seen == 4 ? test::Behaviour{test::RawBytes{""}}
                               : test::Behaviour{test::Respond{200, R"({"ok":true})"}};
        });
        const auto sendTo = [&](const JsonObject& message) {
            const auto handler =
                SafariWebExtensionHandler::initWithLocalServerURLForTesting(dropping.baseURL());
            auto context = RecordingContext::withMessage(message);
            handler->beginRequestWithExtensionContext(context);
            return context->waitForReply().value_or(nullptr);
        };
        EXPECT_EQ(sendTo(JsonObject{{"action", "ping"}}), ok);
        EXPECT_EQ(sendTo(JsonObject{{"action", "ping"}}), ok);
        const JsonObject message{{"action", action}, {"url", 1}};
        const bool repeatable = std::string(action) == "ping";
        EXPECT_EQ(sendTo(message), repeatable ? ok : JsonValue(test::kNotRunning));
        const auto requests = dropping.requests();
        ASSERT_EQ(requests.size(), repeatable ? 4u : 3u);
        EXPECT_EQ(requests.back().target, repeatable ? "/ping" : "/download");
        EXPECT_EQ(dropping.connections(), repeatable ? 2u : 1u);
    }
}

}  // namespace
}  // namespace nesk::relay
