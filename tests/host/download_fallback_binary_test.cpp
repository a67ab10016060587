// SPDX-License-Identifier: MIT
// The real binary with no server or a busy one: downloads queued, linked and signalled.
#include "support/bridge_process.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_opener.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace nesk::host {
namespace {

using test::BridgeProcess;

JsonArray readList(const std::filesystem::path& file, std::string_view key = {}) {
    auto value = platform::readJson(test::contentsOf(file));
    if (value && !key.empty() && value->is_object()) {
        const auto* list = value->get_object().if_contains(key);
        return list && list->is_array() ? list->get_array() : JsonArray{};
    }
    return value && value->is_array() ? value->get_array() : JsonArray{};
}

// The real binary with no local server (or a busy one), a private session bus, and a fake
// desktop opener on PATH.
class BinaryFallback : public testing::Test {
  protected:
    BridgeProcess start() {
        return BridgeProcess({"chrome-extension://test/"},
                             {{"XDG_DATA_HOME", data.path().string()}});
    }
    std::filesystem::path container() const { return data.path() / "group.app.nesk"; }

    test::TempDir data;
    test::DbusSession bus;
    test::SignalWatcher signals{bus.address(), "app.nesk"};
    test::FakeOpener opener;
};

TEST_F(BinaryFallback, ADownloadWithNoServerIsQueuedOpenedAndSignalled) {
    auto bridge = start();
    bridge.writeFrame(
        R"({"action":"download","url":"https://h.example/a b.zip","referer":"https://r/"})");
    const std::string link = "nesk://add?url=https://h.example/a%20b.zip&referer=https://r/";
    EXPECT_EQ(
        bridge.readReply(),
        JsonValue(JsonObject{{"status", "queued"}, {"fallback", "scheme"}, {"schemeURL", link}}));
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);

    // The opener's command line, which every user can read, carries no referer; the record does.
    const auto runs = opener.waitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].arguments,
              std::vector<std::string>{"nesk://add?url=https://h.example/a%20b.zip"});

    const auto file = readList(container() / "pending_safari_downloads.json");
    const auto defaults =
        readList(container() / "Preferences" / "group.app.nesk.json", "pending_safari_downloads");
    for (const auto* list : {&file, &defaults}) {
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->at(0).at("url"), "https://h.example/a b.zip");
        EXPECT_EQ(list->at(0).at("referer"), "https://r/");
        EXPECT_EQ(list->at(0).at("action"), "download");
    }
    const auto& seen = signals.waitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/app/nesk");
    EXPECT_EQ(seen[0].member, "pendingDownloadsChanged");
    EXPECT_EQ(seen[0].signature, "");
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
        EXPECT_EQ(readList(container() / "pending_safari_downloads.json").size(), queued);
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
