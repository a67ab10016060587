// SPDX-License-Identifier: MIT
// One long-lived port under load, and a browser that goes away in the middle of a reply.
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/pending_stores.hpp"
#include "support/private_namespaces.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nesk::host {
namespace {
using test::kBusy;
using test::kNotRunning;

using namespace std::chrono_literals;
using test::BridgeProcess;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented builds run several times slower: the same mix, a tenth of the messages. Their
// allocators hold freed memory back on purpose, so resident memory says nothing there; the leak
// checker that runs at the host's exit does.
constexpr int kMessages = 10'000;
constexpr bool kResidentMemoryTells = false;
#else
constexpr int kMessages = 100'000;
constexpr bool kResidentMemoryTells = true;
#endif
constexpr int kFirstSample = kMessages / 10;
// Messages in flight at once: enough to keep the host busy, few enough to stay far from any
// descriptor limit.
constexpr int kWindow = 32;

// What the server does with one message, and so what its reply must be.
enum class Kind {
    answer,      // 200 with a JSON object naming the message
    busyObject,  // 503 with such an object
    busyEmpty,   // 503 without a body
    garbage,     // 200 with a body that is not JSON
    empty,       // 200 without a body
    array,       // 200 with a JSON array
    reset,       // the connection reset inside the body
    stall,       // nothing comes back: the host gives up after 2 s
    ping,        // a GET, answered alike for all
    unknown,     // an action no route names: answered without the server
    malformed,   // a frame that is not JSON
    download,    // a download the server is too busy for: queued
};

struct Planned {
    Kind kind;
    bool correlated;  // sent as {"id", "message"}, so its reply may overtake others
};

std::vector<Planned> makePlan(unsigned seed) {
    std::mt19937 random(seed);
    // Out of 1000.
    const std::pair<Kind, int> weights[] = {
        {Kind::answer, 700}, {Kind::busyObject, 60}, {Kind::busyEmpty, 40}, {Kind::garbage, 40},
        {Kind::empty, 40},   {Kind::array, 30},      {Kind::reset, 30},     {Kind::ping, 40},
        {Kind::unknown, 10}, {Kind::malformed, 5},   {Kind::download, 5},
    };
    std::uniform_int_distribution<int> roll(0, 999);
    std::vector<Planned> plan;
    plan.reserve(kMessages);
    for (int n = 0; n < kMessages; ++n) {
        int pick = roll(random);
        Kind kind = Kind::answer;
        for (const auto& [candidate, weight] : weights) {
            if (pick < weight) {
                kind = candidate;
                break;
            }
            pick -= weight;
        }
        // A frame that is not JSON has no id to answer under.
        plan.push_back({kind, kind != Kind::malformed && roll(random) < 100});
    }
    // A stall costs its 2 s, so only three: one holding up every plain reply behind it.
    plan[kMessages / 4] = {Kind::stall, false};
    plan[kMessages / 2] = {Kind::stall, true};
    plan[3 * kMessages / 4] = {Kind::stall, true};
    return plan;
}

std::string urlOf(int n) {
    return "https://load.example/" + std::to_string(n);
}

std::string messageFor(int n, Kind kind) {
    const auto with = [n](const char* action) {
        return platform::writeJson(JsonObject{{"action", action}, {"seq", n}}).value();
    };
    switch (kind) {
        case Kind::ping:
            return R"({"action":"ping"})";
        case Kind::unknown:
            return with("Batch");
        case Kind::malformed:
            return R"({"action":"batch",)";
        case Kind::download:
            return platform::writeJson(
                       JsonObject{{"action", "download"}, {"url", urlOf(n)}, {"seq", n}})
                .value();
        case Kind::busyObject:
        case Kind::reset:
            return with("stream");
        case Kind::garbage:
            return with("refreshLink");
        default:
            return with("batch");
    }
}

JsonValue replyFor(int n, Kind kind) {
    switch (kind) {
        case Kind::answer:
            return JsonObject{{"seq", n}};
        case Kind::busyObject:
            return JsonObject{{"seq", n}, {"httpStatus", 503}};
        case Kind::busyEmpty:
            return kBusy;
        case Kind::garbage:
            return JsonObject{{"error", "invalid json response"}};
        case Kind::empty:
            return JsonObject{{"status", "success"}};
        case Kind::array:
            return JsonObject{{"error", "invalid response from local server"}};
        case Kind::reset:
        case Kind::stall:
            return kNotRunning;
        case Kind::ping:
            return JsonObject{{"pong", true}};
        case Kind::unknown:
            return JsonObject{{"error", "unknown action"}};
        case Kind::malformed:
            return JsonObject{{"error", "Invalid message format"}};
        case Kind::download:
            return JsonObject{{"status", "queued"},
                              {"fallback", "scheme"},
                              {"schemeURL", "nesk://add?url=" + urlOf(n)},
                              {"httpStatus", 503}};
    }
    return nullptr;
}

test::Behaviour behaviourFor(int n, Kind kind) {
    const std::string named = R"({"seq":)" + std::to_string(n) + "}";
    switch (kind) {
        case Kind::answer:
            return test::Respond{200, named};
        case Kind::busyObject:
            return test::Respond{503, named};
        case Kind::busyEmpty:
        case Kind::download:
            return test::Respond{503, ""};
        case Kind::garbage:
            return test::Respond{200, "<html>" + named, "text/html"};
        case Kind::empty:
            return test::Respond{200, ""};
        case Kind::array:
            return test::Respond{200, "[" + named + "]"};
        case Kind::reset:
            return test::ResetAfter{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" +
                                    named.substr(0, 5)};
        case Kind::stall:
            return test::Stall{};
        default:
            return test::Respond{500, "{}"};  // never asked for
    }
}

// What the kernel says of the process now.
struct Footprint {
    long residentKiB = -1;
    long descriptors = 0;
};

Footprint footprintOf(pid_t pid) {
    Footprint footprint;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            footprint.residentKiB = std::stol(line.substr(6));
        }
    }
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++footprint.descriptors;
    }
    return footprint;
}

// The footprint once the host is idle: a queued download's link is opened after its reply, and
// an opener's descriptor (and the portal's, in a sandbox) lives until the opener has ended, so
// the count is read again until it holds still for a few readings.
Footprint settledFootprintOf(pid_t pid) {
    using namespace std::chrono_literals;
    Footprint last = footprintOf(pid);
    int steady = 0;
    for (int attempt = 0; attempt < 100 && steady < 3; ++attempt) {
        std::this_thread::sleep_for(50ms);
        const Footprint now = footprintOf(pid);
        steady = now.descriptors == last.descriptors ? steady + 1 : 0;
        last = now;
    }
    return last;
}

class OnePort : public testing::Test {
  protected:
    OnePort() {
        // Our own loopback where we may: then nobody else's run shares port 6543 with us.
        test::enterPrivateNetwork();
    }
    std::map<std::string, std::string> environment() const {
        return {{"XDG_DATA_HOME", data.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    }

    test::TempDir data;
    test::NullOpener opener;
};

TEST_F(OnePort, EveryMessageOfAHundredThousandGetsItsOwnReplyInOrder) {
    constexpr unsigned kSeed = 6543;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    const std::vector<Planned> plan = makePlan(kSeed);
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour([&plan](const test::RecordedRequest& request) -> test::Behaviour {
        if (request.method.empty()) {
            return test::Respond{};  // the look before the request is read
        }
        if (request.target == "/ping") {
            return test::Respond{200, R"({"pong":true})"};
        }
        const auto body = platform::readJson(request.body);
        const JsonValue* seq =
            body && body->is_object() ? body->get_object().if_contains("seq") : nullptr;
        if (seq == nullptr || !seq->is_int64() || seq->get_int64() < 0 ||
            seq->get_int64() >= kMessages) {
            return test::Respond{400, R"({"unexpected":true})"};
        }
        const int n = static_cast<int>(seq->get_int64());
        return behaviourFor(n, plan[n].kind);
    });

    BridgeProcess bridge({"chrome-extension://loadtest/"}, environment());
    std::deque<int> plainInFlight;
    std::map<std::int64_t, int> correlatedInFlight;
    int next = 0;
    int received = 0;
    int downloads = 0;
    Footprint early;
    const auto inFlight = [&] {
        return static_cast<int>(plainInFlight.size() + correlatedInFlight.size());
    };
    while (received < kMessages) {
        while (inFlight() < kWindow && next < kMessages &&
               (next != kFirstSample || early.residentKiB >= 0)) {
            const std::string message = messageFor(next, plan[next].kind);
            if (plan[next].correlated) {
                bridge.writeFrame(R"({"id":)" + std::to_string(next) + R"(,"message":)" + message +
                                  "}");
                correlatedInFlight.emplace(next, next);
            } else {
                bridge.writeFrame(message);
                plainInFlight.push_back(next);
            }
            downloads += plan[next].kind == Kind::download;
            ++next;
        }
        if (inFlight() == 0) {
            early = settledFootprintOf(bridge.pid());  // between messages, nothing in flight
            continue;
        }
        const auto reply = bridge.readReply(10s);
        ASSERT_TRUE(reply) << "no reply after " << received << "\n" << bridge.standardError();
        ++received;
        const auto* object = reply->if_object();
        ASSERT_TRUE(object);
        if (object->size() == 2 && object->contains("id") && object->contains("reply")) {
            const auto found = correlatedInFlight.find(object->at("id").to_number<std::int64_t>());
            ASSERT_NE(found, correlatedInFlight.end()) << platform::writeJson(*reply).value();
            const int n = found->second;
            ASSERT_EQ(object->at("reply"), replyFor(n, plan[n].kind)) << "message " << n;
            correlatedInFlight.erase(found);
        } else {
            ASSERT_FALSE(plainInFlight.empty()) << platform::writeJson(*reply).value();
            const int n = plainInFlight.front();
            ASSERT_EQ(*reply, replyFor(n, plan[n].kind)) << "message " << n;
            plainInFlight.pop_front();
        }
    }
    const Footprint late = settledFootprintOf(bridge.pid());
    RecordProperty("resident_kib_early", std::to_string(early.residentKiB));
    RecordProperty("resident_kib_late", std::to_string(late.residentKiB));
    std::cout << "resident " << early.residentKiB << " KiB after " << kFirstSample << ", "
              << late.residentKiB << " KiB after " << kMessages << "; descriptors "
              << early.descriptors << ", " << late.descriptors << "\n";

    bridge.closeInput();
    EXPECT_TRUE(bridge.outputEnds());
    EXPECT_EQ(bridge.waitForExit(), 0);

    // Nothing held per message: no descriptor, no memory beyond the allocator's own slack.
    EXPECT_EQ(late.descriptors, early.descriptors);
    if (kResidentMemoryTells) {
        EXPECT_LT(late.residentKiB, early.residentKiB + 8 * 1024);
    }
    const test::PendingStores stores(data.path());
    EXPECT_EQ(stores.fileList().value_or(JsonArray{}).size(), static_cast<std::size_t>(downloads));
    EXPECT_EQ(stores.defaultsList().value_or(JsonArray{}).size(),
              static_cast<std::size_t>(downloads));
}

// A browser may close its end at any moment; the host must neither die of SIGPIPE nor stop
// answering what is still in flight.
TEST_F(OnePort, ClosingThePipeInTheMiddleOfAReplyEndsItCleanly) {
    test::FixtureServer server{test::kLocalServerPort};
    const std::string large(1024 * 1024 - 16, 'x');
    server.setBehaviour(test::Respond{200, R"({"large":")" + large + R"("})"});
    BridgeProcess bridge({"chrome-extension://loadtest/"}, environment());
    bridge.writeFrame(R"({"action":"status"})");
    // A frame of 1 MiB cannot fit in a pipe, so the host is still writing it when we stop.
    const auto start = bridge.readBytes(64 * 1024);
    ASSERT_TRUE(start);
    bridge.closeOutput();
    bridge.writeFrame(R"({"action":"ping"})");
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0) << bridge.standardError();
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace nesk::host
