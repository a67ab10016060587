// SPDX-License-Identifier: MIT
// The relay against a real loopback server: routes, methods, bodies and every answer.
#include "endpoint/safari_web_extension_handler.hpp"
#include "relay/action_routes.hpp"
#include "support/fixture_server.hpp"
#include "support/recording.hpp"
#include "support/replies.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace nesk::relay {
namespace {
using test::kBusy;
using test::kNotRunning;

using namespace std::chrono_literals;
using endpoint::SafariWebExtensionHandler;
using test::RecordingContext;

class Relay : public testing::Test {
  protected:
    JsonValue send(const JsonObject& message,
                   double timeoutSeconds = request::kRequestTimeoutSeconds) {
        return sendTo(server.baseURL(), message, timeoutSeconds);
    }

    JsonValue sendTo(const std::string& baseURL, const JsonObject& message,
                     double timeoutSeconds = request::kRequestTimeoutSeconds) {
        auto handler =
            SafariWebExtensionHandler::initWithLocalServerURLForTesting(baseURL, timeoutSeconds);
        auto context = RecordingContext::withMessage(message);
        handler->beginRequestWithExtensionContext(context);
        auto reply = context->waitForReply();
        EXPECT_TRUE(reply) << "no reply";
        EXPECT_EQ(context->completions().size(), 1u);
        return reply.value_or(nullptr);
    }

    test::FixtureServer server;
    test::RecordingLogSink log;
};

TEST_F(Relay, EveryActionGoesToItsRouteWithItsMethod) {
    struct Case {
        const char* action;
        const char* method;
        const char* target;
    };
    const Case cases[] = {
        {"ping", "GET", "/ping"},
        {"download", "POST", "/download"},
        {"sendURL", "POST", "/download"},
        {"batch", "POST", "/batch"},
        {"stream", "POST", "/stream"},
        {"clearStreams", "POST", "/streams/clear"},
        {"grab", "POST", "/grab"},
        {"refreshLink", "POST", "/download/refresh"},
        {"checkYtdlp", "GET", "/ytdlp/check"},
        {"checkYTDLP", "GET", "/ytdlp/check"},
        {"status", "GET", "/status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const std::size_t before = server.requests().size();
        const JsonObject message{{"action", c.action}, {"url", "https://example.com/f"}, {"n", 1}};
        EXPECT_EQ(send(message), (JsonObject{{"ok", true}}));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& request = requests.back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        if (std::string_view(c.method) == "GET") {
            EXPECT_TRUE(request.body.empty());
            EXPECT_FALSE(request.headers.contains("content-type"));
        } else {
            EXPECT_EQ(request.headers.at("content-type"), "application/json");
            EXPECT_EQ(platform::readJson(request.body),
                      JsonValue(JsonObject{{"url", "https://example.com/f"}, {"n", 1}}));
        }
    }
}

// Near misses of real actions, and the empty name: unknown to the route table and to the relay
// alike, answered without a request.
TEST_F(Relay, ActionNamesAreExact) {
    EXPECT_EQ(routeForAction("refreshLink")->path, "/download/refresh");
    for (const char* action :
         {"Ping", "checkytdlp", "CHECKYTDLP", "download ", "Download", "refreshlink", ""}) {
        SCOPED_TRACE(action);
        EXPECT_FALSE(routeForAction(action));
        EXPECT_EQ(send(JsonObject{{"action", action}}), (JsonObject{{"error", "unknown action"}}));
        EXPECT_EQ(log.errors().back(), std::string("Unknown action requested: %s|") + action);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Relay, BatchAloneIsSentWithAnEmptyBody) {
    send(JsonObject{{"action", "batch"}});
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "{}");
}

TEST_F(Relay, DeepLinkIsUnpackedInTheBodyOnly) {
    send(JsonObject{{"action", "download"},
                    {"url", "nesk://add?url=https%3A%2F%2Fh%2Ff&filename=F&cookies=a%3Db"}});
    send(JsonObject{{"action", "download"}, {"url", "NESK://add?url=X"}});
    send(JsonObject{{"action", "download"}, {"url", 42}});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(platform::readJson(requests[0].body),
              JsonValue(JsonObject{{"url", "https://h/f"}, {"filename", "F"}, {"cookies", "a=b"}}));
    EXPECT_EQ(platform::readJson(requests[1].body),
              JsonValue(JsonObject{{"url", "NESK://add?url=X"}}));
    EXPECT_EQ(platform::readJson(requests[2].body), JsonValue(JsonObject{{"url", 42}}));
}

TEST_F(Relay, RepliesFollowTheServersAnswer) {
    struct Case {
        const char* name;
        const char* action;
        test::Behaviour behaviour;
        JsonValue reply;
        std::vector<std::string> errors;
    };
    const std::string busyLog = "LocalServer returned HTTP 503 Service Unavailable for action: %s|";
    const std::string final200 = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
    // A 200 whose headers come to about `bytes`, in cookies of 4 KiB each.
    const auto withHeaders = [&final200](std::size_t bytes) {
        std::string cookies;
        for (int n = 0; cookies.size() < bytes; ++n) {
            cookies += "Set-Cookie: c" + std::to_string(n) + "=" + std::string(4000, 'v') + "\r\n";
        }
        return test::RawBytes{"HTTP/1.1 200 OK\r\n" + cookies + final200.substr(17)};
    };
    const Case cases[] = {
        {"object relayed",
         "ping",
         test::Respond{200, R"({"version":"1.2","n":[1,{"x":null}]})"},
         JsonObject{{"version", "1.2"}, {"n", JsonArray{1, JsonObject{{"x", nullptr}}}}},
         {}},
        {"empty object", "ping", test::Respond{200, "{}"}, JsonObject{}, {}},
        {"empty body", "status", test::Respond{200, ""}, JsonObject{{"status", "success"}}, {}},
        // An error status with an empty body is an error, never a success; 2xx and 3xx stay one.
        {"500 empty",
         "ping",
         test::Respond{500, ""},
         JsonObject{{"error", "Local server answered HTTP 500 with an empty body"},
                    {"httpStatus", 500}},
         {}},
        {"404 empty download",
         "download",
         test::Respond{404, ""},
         JsonObject{{"error", "Local server answered HTTP 404 with an empty body"},
                    {"httpStatus", 404}},
         {}},
        {"204 empty", "ping", test::Respond{204, ""}, JsonObject{{"status", "success"}}, {}},
        {"302 empty", "status", test::Respond{302, ""}, JsonObject{{"status", "success"}}, {}},
        {"404 object",
         "ping",
         test::Respond{404, R"({"error":"no route"})"},
         JsonObject{{"error", "no route"}},
         {}},
        {"array",
         "ping",
         test::Respond{200, "[]"},
         JsonObject{{"error", "invalid response from local server"}},
         {}},
        {"true",
         "ping",
         test::Respond{200, "true"},
         JsonObject{{"error", "invalid json response"}},
         {"Failed to parse local server response JSON"}},
        {"number",
         "ping",
         test::Respond{200, "42"},
         JsonObject{{"error", "invalid json response"}},
         {"Failed to parse local server response JSON"}},
        {"string",
         "ping",
         test::Respond{200, R"("ok")"},
         JsonObject{{"error", "invalid json response"}},
         {"Failed to parse local server response JSON"}},
        {"text",
         "ping",
         test::Respond{200, "OK", "text/plain"},
         JsonObject{{"error", "invalid json response"}},
         {"Failed to parse local server response JSON"}},
        {"503 object",
         "ping",
         test::Respond{503, R"({"httpStatus":"busy","queue":3})"},
         JsonObject{{"httpStatus", 503}, {"queue", 3}},
         {busyLog + "ping"}},
        {"503 empty", "ping", test::Respond{503, ""}, kBusy, {busyLog + "ping"}},
        {"503 array", "status", test::Respond{503, "[1,2]"}, kBusy, {busyLog + "status"}},
        {"503 text",
         "download",
         test::Respond{503, "busy", "text/plain"},
         kBusy,
         {busyLog + "download"}},
        {"503 grab from body",
         "grab",
         test::Respond{503, R"({"e":1})"},
         JsonObject{{"e", 1}, {"httpStatus", 503}},
         {busyLog + "grab"}},
        // Interim responses are skipped; the final one decides.
        {"100 then 200 object",
         "ping",
         test::RawBytes{"HTTP/1.1 100 Continue\r\n\r\n" + final200},
         JsonObject{{"a", 1}},
         {}},
        {"two 103s with fields then 200 object",
         "status",
         test::RawBytes{"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                        "HTTP/1.1 103 Early Hints\r\nLink: </b.js>; rel=preload\r\n\r\n" +
                        final200},
         JsonObject{{"a", 1}},
         {}},
        {"103 then 503 object",
         "ping",
         test::RawBytes{"HTTP/1.1 103 Early Hints\r\n\r\n"
                        "HTTP/1.1 503 Busy\r\nContent-Length: 7\r\n\r\n{\"q\":3}"},
         JsonObject{{"q", 3}, {"httpStatus", 503}},
         {busyLog + "ping"}},
        {"101 is final, not interim",
         "ping",
         test::RawBytes{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + final200},
         JsonObject{{"status", "success"}},
         {}},
        // Headers as large as real servers send (cookies, policies) are read.
        {"10 KiB of headers", "ping", withHeaders(10 * 1024), JsonObject{{"a", 1}}, {}},
        {"60 KiB of headers", "ping", withHeaders(60 * 1024), JsonObject{{"a", 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = log.errors().size();
        server.setBehaviour(c.behaviour);
        EXPECT_EQ(send(JsonObject{{"action", c.action}}), c.reply);
        const auto errors = log.errors();
        EXPECT_EQ(
            std::vector<std::string>(errors.begin() + static_cast<long>(before), errors.end()),
            c.errors);
    }
}

TEST_F(Relay, TransportFailuresMeanTheAppIsNotRunning) {
    const std::string failure = "LocalServer communication failed: %s|";
    struct Case {
        const char* name;
        test::Behaviour behaviour;
    };
    const Case cases[] = {
        {"closed before answering", test::RawBytes{""}},
        {"reset inside the body",
         test::ResetAfter{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":"}},
        {"closed inside the headers", test::RawBytes{"HTTP/1.1 200 OK\r\nContent-Le"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setBehaviour(c.behaviour);
        EXPECT_EQ(send(JsonObject{{"action", "ping"}}), kNotRunning);
        ASSERT_FALSE(log.errors().empty());
        EXPECT_TRUE(log.errors().back().starts_with(failure)) << log.errors().back();
    }
}

// The server had the whole request and answered, only not in a way that can be used: that is
// not "not running", and it is said so.
TEST_F(Relay, UnusableAnswersAreInvalidResponses) {
    const std::string unusable = "LocalServer sent an unusable response: %s|";
    const JsonValue invalid = JsonObject{{"error", "invalid response from local server"}};
    // A 200 whose header, status line to blank line, is exactly `bytes` long.
    const auto headerOf = [](std::size_t bytes) {
        const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
        const std::string end = "\r\n\r\n";
        return start + std::string(bytes - start.size() - end.size(), 'p') + end + "{}";
    };
    const std::string chunk(64 * 1024, 'c');
    std::string endlessChunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    while (endlessChunks.size() < 17u * 1024 * 1024) {
        endlessChunks += "10000\r\n" + chunk + "\r\n";
    }
    struct Case {
        const char* name;
        test::Behaviour behaviour;
        JsonValue reply;
    };
    const Case cases[] = {
        {"malformed HTTP", test::RawBytes{"SPDY/9 nonsense\r\n\r\n"}, invalid},
        {"header flood",
         test::RawBytes{"HTTP/1.1 200 OK\r\n" + std::string(64 * 1024, 'X') + ": y\r\n\r\n{}"},
         invalid},
        {"header of 64 KiB", test::RawBytes{headerOf(64 * 1024)}, JsonObject{}},
        {"header of 64 KiB and a byte", test::RawBytes{headerOf(64 * 1024 + 1)}, invalid},
        {"header of 64 KiB, a byte at a time", test::ByteAtATime{headerOf(64 * 1024)},
         JsonObject{}},
        {"header of 64 KiB and a byte, a byte at a time",
         test::ByteAtATime{headerOf(64 * 1024 + 1)}, invalid},
        {"interim responses without end", test::RawBytes{[] {
             std::string interim;
             for (int n = 0; n < 100; ++n) {
                 interim += "HTTP/1.1 100 Continue\r\n\r\n";
             }
             return interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
         }()},
         invalid},
        {"a length of 10 GB",
         test::RawBytes{"HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n{}"}, invalid},
        {"a body over 16 MiB", test::Respond{200, std::string(16 * 1024 * 1024 + 1, ' ')}, invalid},
        {"chunks past 16 MiB", test::RawBytes{endlessChunks}, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = log.errors().size();
        server.setBehaviour(c.behaviour);
        // Megabytes over loopback can stall for seconds on a loaded machine: what is tested
        // here is the answer, not the timeout.
        EXPECT_EQ(send(JsonObject{{"action", "ping"}}, 30.0), c.reply);
        const auto errors = log.errors();
        if (c.reply == invalid) {
            ASSERT_EQ(errors.size(), before + 1);
            EXPECT_TRUE(errors.back().starts_with(unusable)) << errors.back();
        } else {
            EXPECT_EQ(errors.size(), before);
        }
    }
}

TEST_F(Relay, NothingListeningIsAConnectionFailure) {
    const std::string closedPort = [] {
        test::FixtureServer gone;
        return gone.baseURL();
    }();
    EXPECT_EQ(sendTo(closedPort, JsonObject{{"action", "download"}, {"url", 1}}), kNotRunning);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_TRUE(log.errors()[0].starts_with("LocalServer communication failed: %s|"));
}

TEST_F(Relay, AStallTimesOutAfterTwoSeconds) {
    for (const test::Behaviour& stall :
         {test::Behaviour{test::Stall{}}, test::Behaviour{test::NeverRead{}}}) {
        server.setBehaviour(stall);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send(JsonObject{{"action", "status"}}), kNotRunning);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 1900ms);
        EXPECT_LT(elapsed, 5s);
        EXPECT_EQ(log.errors().back(),
                  "LocalServer communication failed: %s|The request timed out.");
    }
}

TEST_F(Relay, ASlowBodyThatKeepsComingIsNotCutOff) {
    // 3.2 s in all, but never 2 s without a byte.
    server.setBehaviour(test::Trickle{{"{\"a\"", ":", "1", ",\"b\":", "2", "}", "", ""}, 400ms});
    EXPECT_EQ(send(JsonObject{{"action", "status"}}), (JsonObject{{"a", 1}, {"b", 2}}));
}

TEST_F(Relay, BodyThatCannotBeEncodedIsNotSent) {
    EXPECT_EQ(send(JsonObject{{"action", "download"}, {"n", std::nan("")}}),
              (JsonObject{{"error", "failed to serialize payload"}}));
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{"JSON serialization failed for action: %s|download"});
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Relay, RouteURLThatDoesNotParseIsAnsweredWithoutLogging) {
    EXPECT_EQ(sendTo("http://[::1", JsonObject{{"action", "ping"}}),
              (JsonObject{{"error", "internal error: invalid route url"}}));
    EXPECT_TRUE(log.errors().empty());
}

}  // namespace
}  // namespace nesk::relay
