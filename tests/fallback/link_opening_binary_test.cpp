// SPDX-License-Identifier: MIT
// What the real host does not hand to the opener when the local server is down: a link without a
// handler for its scheme, or too long for a command line. What it hands over, and what the reply
// and the stores keep, is BinaryFallback's table (tests/host/download_fallback_binary_test.cpp).
#include "platform/logs/log.hpp"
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
    return !platform::logsGoToJournal();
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
