// SPDX-License-Identifier: MIT
// The download fallback at both points: queued, linked and answered, or declined.
#include "fallback/download_fallback.hpp"
#include "endpoint/safari_web_extension_handler.hpp"
#include "platform/services/main_queue.hpp"
#include "platform/services/notify_center.hpp"
#include "platform/services/work_queue.hpp"
#include "platform/services/workspace.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/recording.hpp"
#include "support/replies.hpp"
#include "support/scoped_env_var.hpp"
#include "support/serial_queue.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace nesk::fallback {
namespace {
using test::kNotRunning;

using endpoint::SafariWebExtensionHandler;
using test::RecordingContext;

class RecordingWorkspace final : public platform::Workspace {
  public:
    bool openURL(boost::urls::url_view url) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(url.buffer());
        return true;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

class CountingNotifyCenter final : public platform::NotifyCenter {
  public:
    void postNotification(std::string_view name) override {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(name);
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> posted_;
};

// A download the local server cannot take, with real stores in a temporary container and
// doubles for the opener and the notification.
class DownloadFallback : public testing::Test {
  protected:
    enum class Server { down, busy };

    struct Outcome {
        JsonValue reply;
        std::vector<std::string> openedByHost;
    };

    Outcome send(Server server, const JsonObject& message, bool hostOpens = false) {
        const std::string baseURL = server == Server::busy ? busyServer.baseURL() : closedPort;
        auto handler = SafariWebExtensionHandler::initWithLocalServerURLForTesting(baseURL);
        platform::ExtensionItem item{JsonObject{{platform::SFExtensionMessageKey, message}}};
        auto context = std::make_shared<RecordingContext>(
            std::vector<platform::InputItem>{std::move(item)}, hostOpens);
        const std::size_t openedBefore = workspace.opened().size();
        handler->beginRequestWithExtensionContext(context);
        auto reply = context->waitForReply();
        EXPECT_TRUE(reply);
        // The store worker hands the link on just after the reply.
        while (!platform::storeWorker().idle()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The link is opened on a later turn of the main queue, not before the reply.
        EXPECT_TRUE(context->openedURLs().empty());
        EXPECT_EQ(workspace.opened().size(), openedBefore);
        mainQueue.runPending();
        return Outcome{reply.value_or(nullptr), context->openedURLs()};
    }

    JsonArray fileList() const {
        auto value =
            platform::readJson(test::contentsOf(container() / "pending_safari_downloads.json"));
        return value && value->is_array() ? value->get_array() : JsonArray{};
    }
    JsonArray defaultsList() const {
        auto value = platform::readJson(
            test::contentsOf(container() / "Preferences" / "group.app.nesk.json"));
        if (!value || !value->is_object()) {
            return {};
        }
        const auto* list = value->get_object().if_contains("pending_safari_downloads");
        return list && list->is_array() ? list->get_array() : JsonArray{};
    }
    std::filesystem::path container() const { return data.path() / "group.app.nesk"; }

    test::TempDir data;
    test::ScopedEnvVar dataHome{"XDG_DATA_HOME", data.path().string()};
    test::FixtureServer busyServer;
    std::string closedPort = [] {
        test::FixtureServer gone;
        return gone.baseURL();
    }();
    RecordingWorkspace workspace;
    platform::ScopedService<platform::Workspace> workspaceScope{workspace};
    test::SerialQueue mainQueue;
    platform::ScopedService<platform::MainQueue> mainQueueScope{mainQueue};
    CountingNotifyCenter notifications;
    platform::ScopedService<platform::NotifyCenter> notifyScope{notifications};
    test::RecordingLogSink log;

    void SetUp() override { busyServer.setBehaviour(test::Respond{503, R"({"busy":true})"}); }
};

TEST_F(DownloadFallback, ConnectionFailureQueuesOpensAndReplies) {
    const JsonObject message{{"action", "download"},
                             {"url", "https://h.example/a b/\xC3\xBC.zip?x=1&y=2"},
                             {"filename", "\xC3\xBC.zip"},
                             {"cookies", "k=v; s=1"},
                             {"quality", "720p"}};
    const auto outcome = send(Server::down, message);
    const std::string link =
        "nesk://add?url=https://h.example/a%20b/%C3%BC.zip?x=1&y=2"
        "&filename=%C3%BC.zip&cookies=k%3Dv;%20s%3D1";
    EXPECT_EQ(
        outcome.reply,
        JsonValue(JsonObject{{"status", "queued"}, {"fallback", "scheme"}, {"schemeURL", link}}));
    // The host was asked first and declined, so the workspace opened it, once; both got the
    // link without its cookies, which the record keeps.
    const std::string openerLink =
        "nesk://add?url=https://h.example/a%20b/%C3%BC.zip?x=1&y=2&filename=%C3%BC.zip";
    EXPECT_EQ(outcome.openedByHost, std::vector<std::string>{openerLink});
    EXPECT_EQ(workspace.opened(), std::vector<std::string>{openerLink});

    for (const JsonArray& list : {fileList(), defaultsList()}) {
        ASSERT_EQ(list.size(), 1u);
        JsonObject record = list[0].as_object();
        EXPECT_TRUE(record.at("timestamp").is_double());
        record.erase("timestamp");
        EXPECT_EQ(record, (JsonObject{{"url", "https://h.example/a b/\xC3\xBC.zip?x=1&y=2"},
                                      {"filename", "\xC3\xBC.zip"},
                                      {"cookies", "k=v; s=1"},
                                      {"quality", "720p"},
                                      {"action", "download"}}));
    }
    EXPECT_EQ(notifications.count(), 1u);
}

TEST_F(DownloadFallback, ServerBusyQueuesWithTheStatus) {
    const auto outcome =
        send(Server::busy, JsonObject{{"action", "sendURL"}, {"url", "https://h/f"}},
             /*hostOpens=*/true);
    EXPECT_EQ(outcome.reply, JsonValue(JsonObject{{"status", "queued"},
                                                  {"fallback", "scheme"},
                                                  {"schemeURL", "nesk://add?url=https://h/f"},
                                                  {"httpStatus", 503}}));
    EXPECT_EQ(outcome.openedByHost, std::vector<std::string>{"nesk://add?url=https://h/f"});
    EXPECT_TRUE(workspace.opened().empty());
    ASSERT_EQ(fileList().size(), 1u);
    EXPECT_EQ(fileList()[0].at("action"), "sendURL");
}

TEST_F(DownloadFallback, DeepLinksAtEachPoint) {
    // At a failed connection the deep link is opened as it is and what it carries is queued.
    const std::string deepLink = "tovrek://add?URL=https%3A%2F%2Fh%2Fa&filename=Q&cookies=c";
    auto outcome = send(
        Server::down,
        JsonObject{
            {"action", "grab"}, {"url", deepLink}, {"filename", "M"}, {"referer", "https://r/"}});
    EXPECT_EQ(outcome.reply.as_object().at("schemeURL"), JsonValue(deepLink));
    EXPECT_EQ(workspace.opened().back(), "tovrek://add?URL=https%3A%2F%2Fh%2Fa&filename=Q");
    ASSERT_EQ(fileList().size(), 1u);
    JsonObject record = fileList()[0].as_object();
    record.erase("timestamp");
    // The capitalised URL item is found by the queue's own unpacking; no action or quality.
    EXPECT_EQ(record, (JsonObject{{"url", "https://h/a"},
                                  {"filename", "Q"},
                                  {"cookies", "c"},
                                  {"referer", "https://r/"}}));

    // At 503 the same kind of link is wrapped, percent signs escaped, and the whole message queued.
    outcome = send(Server::busy, JsonObject{{"action", "download"},
                                            {"url", "nesk://add?url=https%3A%2F%2Fh%2Fb"},
                                            {"filename", "M"}});
    EXPECT_EQ(outcome.reply.as_object().at("schemeURL"),
              "nesk://add?url=nesk://add?url=https%253A%252F%252Fh%252Fb&filename=M");
    ASSERT_EQ(fileList().size(), 2u);
    EXPECT_EQ(fileList()[1].at("url"), "https://h/b");
    EXPECT_EQ(fileList()[1].at("filename"), "M");
    EXPECT_EQ(fileList()[1].at("action"), "download");
}

TEST_F(DownloadFallback, LinksTheQueueRefusesAreStillHandedOver) {
    struct Case {
        const char* name;
        JsonObject message;
        const char* link;
    };
    const Case cases[] = {
        {"empty url",
         {{"action", "download"}, {"url", ""}, {"filename", ""}},
         "nesk://add?url=&filename="},
        {"deep link that does not split",
         {{"action", "download"}, {"url", "nesk://add?url=a b"}},
         "nesk://add?url=nesk://add?url=a%20b"},
        {"deep link without an address",
         {{"action", "download"}, {"url", "nesk://add?title=T"}},
         "nesk://add?title=T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = send(Server::down, c.message);
        EXPECT_EQ(outcome.reply.as_object().at("status"), "queued");
        EXPECT_EQ(outcome.reply.as_object().at("schemeURL"), c.link);
        EXPECT_EQ(workspace.opened().back(), c.link);
    }
    EXPECT_TRUE(fileList().empty());
    EXPECT_TRUE(defaultsList().empty());
    EXPECT_EQ(notifications.count(), 0u);
}

TEST_F(DownloadFallback, DeclinesWithoutAUsableURL) {
    struct Case {
        const char* name;
        Server server;
        JsonObject message;
        JsonValue reply;
    };
    const Case cases[] = {
        {"no url", Server::down, {{"action", "download"}}, kNotRunning},
        {"numeric url", Server::down, {{"action", "sendURL"}, {"url", 7}}, kNotRunning},
        {"busy, no url",
         Server::busy,
         {{"action", "download"}},
         JsonObject{{"busy", true}, {"httpStatus", 503}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.server, c.message).reply, c.reply);
    }
    EXPECT_TRUE(workspace.opened().empty());
    EXPECT_TRUE(fileList().empty());
    EXPECT_EQ(notifications.count(), 0u);
}

// A url that is not UTF-8 cannot come from a browser (its request body would not encode), but
// the fallbacks still decline it rather than hand over a broken link.
TEST_F(DownloadFallback, AURLThatDoesNotEncodeIsDeclinedAtBothPoints) {
    auto handler = SafariWebExtensionHandler::initWithLocalServerURLForTesting(closedPort);
    auto context = RecordingContext::withMessage(nullptr);
    request::RequestContext request{handler, "download", JsonObject{{"url", "a\xFF b"}}, context,
                                    std::make_shared<const request::ReplySink>(context)};
    EXPECT_FALSE(fallbackOnConnectionFailure(request));
    EXPECT_FALSE(fallbackOnServerBusy(request));
    EXPECT_TRUE(context->completions().empty());
    EXPECT_TRUE(fileList().empty());
    EXPECT_EQ(mainQueue.runPending(), 0u);
}

TEST_F(DownloadFallback, OnlyDownloadActionsFallBack) {
    EXPECT_EQ(send(Server::down, JsonObject{{"action", "batch"}, {"url", "https://h/f"}}).reply,
              kNotRunning);
    EXPECT_EQ(send(Server::busy, JsonObject{{"action", "grab"}, {"url", "https://h/f"}}).reply,
              JsonValue(JsonObject{{"busy", true}, {"httpStatus", 503}}));
    EXPECT_TRUE(workspace.opened().empty());
    EXPECT_TRUE(fileList().empty());
}

}  // namespace
}  // namespace nesk::fallback
