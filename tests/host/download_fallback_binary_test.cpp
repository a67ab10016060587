// SPDX-License-Identifier: MIT
// The real binary with no server or a busy one: downloads queued, linked and signalled.
#include "support/bridge_process.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_opener.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/pending_stores.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace nesk::host {
namespace {

using test::BridgeProcess;

// The real binary with no local server (or a busy one), a private session bus, and a fake
// desktop opener on PATH.
class BinaryFallback : public testing::Test {
  protected:
    BridgeProcess start() {
        return BridgeProcess({"chrome-extension://test/"},
                             {{"XDG_DATA_HOME", data.path().string()}});
    }
    test::TempDir data;
    test::PendingStores stores{data.path()};
    test::DbusSession bus;
    test::SignalWatcher signals{bus.address(), "app.nesk"};
    test::FakeOpener opener;
};

// With no local server each download is answered "queued" with its whole link; the opener, whose
// command line every user can read, gets the link without cookies and referer; both stores keep
// the record whole; the change signal goes out.
TEST_F(BinaryFallback, ADownloadWithNoServerIsQueuedOpenedAndSignalled) {
    const test::LocalServerDown down;
    const std::string cookie = "SESSIONID=s3cret";
    struct Case {
        const char* name;
        JsonObject message;
        std::string schemeURL;   // the reply's link
        std::string openerLink;  // the opener's one argument
        JsonObject kept;         // members the record holds
    };
    const Case cases[] = {
        {"a download with a referer",
         {{"action", "download"}, {"url", "https://h.example/a b.zip"}, {"referer", "https://r/"}},
         "nesk://add?url=https://h.example/a%20b.zip&referer=https://r/",
         "nesk://add?url=https://h.example/a%20b.zip",
         {{"url", "https://h.example/a b.zip"}, {"referer", "https://r/"}, {"action", "download"}}},
        {"a link built with every detail",
         {{"action", "download"},
          {"url", "https://h/a.zip"},
          {"filename", "a.zip"},
          {"cookies", cookie},
          {"referer", "https://r/?token=t"}},
         "nesk://add?url=https://h/a.zip&filename=a.zip&cookies=SESSIONID%3Ds3cret"
         "&referer=https://r/?token%3Dt",
         "nesk://add?url=https://h/a.zip&filename=a.zip",
         {{"url", "https://h/a.zip"}, {"cookies", cookie}, {"referer", "https://r/?token=t"}}},
        {"a deep link as the extension sent it",
         {{"action", "grab"},
          {"url", "nesk://add?url=https%3A%2F%2Fh%2Fb.zip&cookies=SESSIONID%3Ds3cret&Referer=r"}},
         "nesk://add?url=https%3A%2F%2Fh%2Fb.zip&cookies=SESSIONID%3Ds3cret&Referer=r",
         "nesk://add?url=https%3A%2F%2Fh%2Fb.zip",
         {{"url", "https://h/b.zip"}, {"cookies", cookie}}},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = start();
        bridge.writeFrame(platform::writeJson(c.message).value());
        EXPECT_EQ(bridge.readReply(),
                  JsonValue(JsonObject{
                      {"status", "queued"}, {"fallback", "scheme"}, {"schemeURL", c.schemeURL}}));
        bridge.closeInput();
        EXPECT_EQ(bridge.waitForExit(), 0);
        ++sent;

        const auto runs = opener.waitForRuns(sent);
        ASSERT_EQ(runs.size(), sent);
        bool found = false;
        for (const auto& run : runs) {
            for (const auto& argument : run.arguments) {
                EXPECT_EQ(argument.find("s3cret"), std::string::npos) << argument;
            }
            found = found || run.arguments == std::vector<std::string>{c.openerLink};
        }
        EXPECT_TRUE(found) << c.openerLink;

        const auto file = stores.fileList().value_or(JsonArray{});
        const auto defaults = stores.defaultsList().value_or(JsonArray{});
        for (const auto* list : {&file, &defaults}) {
            ASSERT_EQ(list->size(), sent);
            for (const auto& [member, value] : c.kept) {
                EXPECT_EQ(list->back().at(member), value) << member;
            }
        }
        const auto& seen = signals.waitFor(sent);
        ASSERT_EQ(seen.size(), sent);
        EXPECT_EQ(seen.back().path, "/app/nesk");
        EXPECT_EQ(seen.back().member, "pendingDownloadsChanged");
        EXPECT_EQ(seen.back().signature, "");
    }
}

TEST_F(BinaryFallback, ABusyServerGetsTheDownloadQueuedWithItsStatus) {
    test::FixtureServer server{test::kLocalServerPort};
    const std::pair<const char*, test::Behaviour> busyAnswers[] = {
        {"503", test::Respond{503, ""}},
        // An interim response first: the 503 that follows still decides.
        {"103 then 503",
         test::RawBytes{"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
                        "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"}},
    };
    std::size_t queued = 0;
    for (const auto& [name, answer] : busyAnswers) {
        SCOPED_TRACE(name);
        server.setBehaviour(answer);
        auto bridge = start();
        const std::string url = "https://h/" + std::to_string(queued);
        bridge.writeFrame(R"({"action":"sendURL","url":")" + url + R"("})");
        EXPECT_EQ(bridge.readReply(), JsonValue(JsonObject{{"status", "queued"},
                                                           {"fallback", "scheme"},
                                                           {"schemeURL", "nesk://add?url=" + url},
                                                           {"httpStatus", 503}}));
        ++queued;
        EXPECT_EQ(opener.waitForRuns(queued).size(), queued);
        EXPECT_EQ(stores.fileList().value_or(JsonArray{}).size(), queued);
    }
}

// Browsers close the pipe right after the reply and kill the host soon after: links scheduled
// by then are still opened before the process exits.
TEST_F(BinaryFallback, LinksScheduledAtEndOfInputAreOpenedBeforeExit) {
    auto bridge = start();
    bridge.writeFrame(R"({"action":"download","url":"https://h/1"})");
    bridge.writeFrame(R"({"action":"grab","url":"https://h/2"})");
    bridge.closeInput();
    EXPECT_TRUE(bridge.readReply());
    EXPECT_TRUE(bridge.readReply());
    EXPECT_EQ(bridge.waitForExit(), 0);
    const auto runs = opener.waitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    std::vector<std::string> opened;
    for (const auto& run : runs) {
        opened.push_back(run.arguments.at(0));
    }
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"nesk://add?url=https://h/1",
                                                "nesk://add?url=https://h/2"}));
}

}  // namespace
}  // namespace nesk::host
