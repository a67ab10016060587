// SPDX-License-Identifier: MIT
// Bursts of messages against a local server that is up but slow to accept connections from a
// short listen queue, as a small single-threaded server is: every message must still be carried
// out once and answered with what the server said.
#include "platform/text/json.hpp"
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/pending_stores.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>

namespace nesk::host {
namespace {

using namespace std::chrono_literals;
using test::BridgeProcess;

class Burst : public testing::Test {
  protected:
    Burst() { test::enterPrivateNetwork(); }

    std::map<std::string, std::string> environment() const {
        return {{"XDG_DATA_HOME", data.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    }

    static std::string messageFor(const std::string& action, int n) {
        if (action == "ping") {
            return R"({"action":"ping"})";
        }
        return R"({"action":")" + action + R"(","url":"https://burst.example/)" +
               std::to_string(n) + R"("})";
    }

    // Sends `count` messages at once and checks every reply, and what the server carried out,
    // against each other. On a loaded machine a request may still wait past the host's 2 s for
    // its connection: it then gets the product's own answer to a server that does not answer
    // (a download queued, a ping "not running"), and is neither carried out by the server nor
    // lost; that is told apart from a refused or dropped one, which fails the case. Whether
    // every message gets through in time is a figure of the bench (bench/burst.cpp).
    // `lateAllowed` false: every message must get the server's answer (where lateness is what
    // the case tells apart).
    void burst(test::FixtureServer& server, BridgeProcess& bridge, const std::string& action,
               int count, bool lateAllowed = true) {
        for (int n = 0; n < count; ++n) {
            bridge.writeFrame(messageFor(action, n));
        }
        bridge.closeInput();
        const JsonValue served(JsonObject{{"ok", true}});
        int answered = 0;
        int late = 0;
        for (int n = 0; n < count; ++n) {
            const auto reply = bridge.readReply(30s);
            ASSERT_TRUE(reply) << "no reply to message " << n << "\n" << bridge.standardError();
            if (*reply == served) {
                ++answered;
            } else if (lateAnswer(action, *reply)) {
                ++late;
            } else {
                ADD_FAILURE() << "message " << n << ": "
                              << platform::writeJson(*reply).value_or("?");
            }
        }
        EXPECT_EQ(bridge.waitForExit(30s), 0);
        const std::string errors = bridge.standardError();
        if (late > 0) {
            EXPECT_TRUE(lateAllowed) << late << " of " << count << " got no answer in time";
            // A few, under load; a systematic loss is a fault, and so is any refused or reset
            // connection, whatever the load.
            EXPECT_LE(late * 20, count) << late << " of " << count << " got no answer in time";
            EXPECT_EQ(errors.find("Could not connect"), std::string::npos) << errors;
            std::cerr << "note: " << late << " of " << count
                      << " waited past 2 s for a connection on this machine\n";
        }

        // Carried out exactly as often as it was answered so; none answered after its reply
        // was already an error; each late download queued once, and none queued as well.
        const auto requests = server.requests();
        EXPECT_GE(static_cast<int>(requests.size()), answered);
        EXPECT_LE(static_cast<int>(requests.size()), count);
        int carriedOut = 0;
        for (const auto& request : requests) {
            carriedOut += request.answered;
        }
        EXPECT_EQ(carriedOut, answered);
        const test::PendingStores stores(data.path());
        EXPECT_EQ(static_cast<int>(stores.fileList().value_or(JsonArray{}).size()),
                  action == "download" ? late : 0);
        EXPECT_EQ(errors.find("Too many open files"), std::string::npos);
    }

    // What the host answers a message whose request got no answer within its time.
    static bool lateAnswer(const std::string& action, const JsonValue& reply) {
        const auto* object = reply.if_object();
        if (object == nullptr) {
            return false;
        }
        if (action == "download") {
            return object->contains("status") && object->at("status") == JsonValue("queued");
        }
        return object->contains("error") &&
               object->at("error") == JsonValue("Nesk app is not running");
    }

    test::TempDir data;
    test::NullOpener opener;
};

TEST_F(Burst, ASlowServerWithAShortQueueCarriesOutEveryMessageOnce) {
    // A queue of 5 holds 6 connections, as many as the host opens at once, so a slow accepter
    // never overflows it. A queue of 1 holds 2: it overflows whenever the accepter lags, and
    // then only the kernel's retry of the connection saves the request, so that row accepts
    // as soon as it can.
    struct Case {
        int backlog;
        std::chrono::microseconds acceptPause;
        const char* action;
        int count;
    };
    const Case cases[] = {
        {5, 1ms, "ping", 50},       {5, 1ms, "ping", 300}, {5, 1ms, "download", 300},
        {5, 1ms, "download", 1000}, {1, 0ms, "ping", 50},  {1, 0ms, "download", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("backlog " + std::to_string(c.backlog) + ", accept pause " +
                     std::to_string(c.acceptPause.count()) + " us, " + std::to_string(c.count) +
                     " x " + c.action);
        test::FixtureServer server{test::kLocalServerPort,
                                   test::Listening{c.backlog, c.acceptPause}};
        BridgeProcess bridge({"chrome-extension://burst/"}, environment());
        burst(server, bridge, c.action, c.count);
    }
}

// Requests waiting for a connection are not timed while they wait: with each answer taking
// 1.2 s, the second and third rounds (beyond the connections open at once) finish after 2.4 s
// and 3.6 s, yet each within its own 2 s. The margins are wide both ways: a request may lag
// 0.8 s and still be in time, and a timer started at the message would fire 0.4 s before the
// second round's answers.
TEST_F(Burst, TheTimeoutStartsWhenARequestGetsItsConnection) {
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour(test::ReadSlowly{1, 1200ms, test::Respond{200, R"({"ok":true})"}});
    BridgeProcess bridge({"chrome-extension://burst/"}, environment());
    burst(server, bridge, "ping", 18, false);
}

// The host needs a handful of descriptors whatever the burst: a low limit is no reason to
// refuse a message.
TEST_F(Burst, ALowDescriptorLimitDoesNotRefuseMessages) {
    test::FixtureServer server{test::kLocalServerPort};
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // The child takes the limit with it; ours is restored at once.
    BridgeProcess bridge({"chrome-extension://burst/"}, environment());
    setrlimit(RLIMIT_NOFILE, &saved);
    burst(server, bridge, "download", 1000);
}

}  // namespace
}  // namespace nesk::host
