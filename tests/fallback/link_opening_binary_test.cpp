// SPDX-License-Identifier: MIT
// What the real host hands to the opener when the local server is down: nothing without a
// handler for the link's scheme, nothing for a link too long for a command line, and never the
// cookies or the referer; the reply and the pending record keep everything.
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/pending_stores.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nesk::fallback {
namespace {

using test::BridgeProcess;
using test::SchemeRegistration;

// Where no journal listens the host logs to stderr, which the test reads.
bool logsToStderr() {
    return !std::filesystem::exists("/run/systemd/journal/socket");
}

class LinkOpening : public testing::Test {
  protected:
    // One message through a host that then sees end of input; its reply.
    JsonValue send(const JsonObject& message) {
        BridgeProcess bridge({"chrome-extension://links/"},
                             {{"XDG_DATA_HOME", data.path().string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
        bridge.writeFrame(platform::writeJson(message).value());
        bridge.closeInput();
        auto reply = bridge.readReply();
        EXPECT_EQ(bridge.waitForExit(), 0);
        stderr_ = bridge.standardError();
        return reply.value_or(nullptr);
    }

    test::LocalServerDown down;
    test::TempDir data;
    test::PendingStores stores{data.path()};
    std::string stderr_;
};

TEST_F(LinkOpening, WithoutAHandlerForTheSchemeTheOpenerIsNotCalled) {
    test::FakeOpener opener(SchemeRegistration::none);
    for (const char* url : {"https://h/a.zip", "tovrek://add?url=https%3A%2F%2Fh%2Fb.zip"}) {
        SCOPED_TRACE(url);
        const auto reply = send(JsonObject{{"action", "download"}, {"url", url}});
        EXPECT_EQ(reply.as_object().at("status"), "queued");
        if (logsToStderr()) {
            EXPECT_NE(stderr_.find("Link not opened: no application is registered for <private> "
                                   "links"),
                      std::string::npos)
                << stderr_;
        }
    }
    EXPECT_EQ(test::urlsOf(stores.fileList().value_or(JsonArray{})),
              (std::vector<std::string>{"https://h/a.zip", "https://h/b.zip"}));
    // The hosts have exited, so whatever they started has recorded itself by now.
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());

    opener.desktop().setRegistration(SchemeRegistration::registered);
    send(JsonObject{{"action", "download"}, {"url", "https://h/c.zip"}});
    EXPECT_EQ(opener.waitForRuns(1).size(), 1u);
}

TEST_F(LinkOpening, TheOpenersArgumentsHoldNoCookieAndNoRefererWhileReplyAndRecordDo) {
    test::FakeOpener opener;
    const std::string cookie = "SESSIONID=s3cret";
    struct Case {
        const char* name;
        JsonObject message;
        std::string schemeURL;
        std::string openerLink;
    };
    const Case cases[] = {
        {"a link built for the download",
         {{"action", "download"},
          {"url", "https://h/a.zip"},
          {"filename", "a.zip"},
          {"cookies", cookie},
          {"referer", "https://r/?token=t"}},
         "nesk://add?url=https://h/a.zip&filename=a.zip&cookies=SESSIONID%3Ds3cret"
         "&referer=https://r/?token%3Dt",
         "nesk://add?url=https://h/a.zip&filename=a.zip"},
        {"a deep link as the extension sent it",
         {{"action", "grab"},
          {"url", "nesk://add?url=https%3A%2F%2Fh%2Fb.zip&cookies=SESSIONID%3Ds3cret&Referer=r"}},
         "nesk://add?url=https%3A%2F%2Fh%2Fb.zip&cookies=SESSIONID%3Ds3cret&Referer=r",
         "nesk://add?url=https%3A%2F%2Fh%2Fb.zip"},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = send(c.message);
        EXPECT_EQ(reply.as_object().at("schemeURL"), JsonValue(c.schemeURL));
        const auto runs = opener.waitForRuns(++sent);
        ASSERT_EQ(runs.size(), sent);
        bool found = false;
        for (const auto& run : runs) {
            for (const auto& argument : run.arguments) {
                EXPECT_EQ(argument.find("s3cret"), std::string::npos) << argument;
            }
            found = found || run.arguments == std::vector<std::string>{c.openerLink};
        }
        EXPECT_TRUE(found) << c.openerLink;
    }
    const auto list = stores.fileList().value_or(JsonArray{});
    ASSERT_EQ(list.size(), 2u);
    for (const auto& record : list) {
        EXPECT_EQ(record.at("cookies"), JsonValue(cookie));
    }
}

TEST_F(LinkOpening, ALinkTooLongForACommandLineIsLoggedAndNotOpened) {
    test::FakeOpener opener;
    const std::string url = "https://h/" + std::string(200 * 1024, 'a');
    const auto reply = send(JsonObject{{"action", "download"}, {"url", url}});
    EXPECT_EQ(reply.as_object().at("status"), "queued");
    EXPECT_EQ(test::urlsOf(stores.fileList().value_or(JsonArray{})), std::vector<std::string>{url});
    if (logsToStderr()) {
        EXPECT_NE(stderr_.find("Link not opened: <private> bytes are more than a program may be "
                               "given"),
                  std::string::npos)
            << stderr_;
    }
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());
}

}  // namespace
}  // namespace nesk::fallback
