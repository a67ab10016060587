// SPDX-License-Identifier: MIT
// Opening links on the main queue: the host first, the workspace only when it declines.
#include "fallback/open_link.hpp"

#include "platform/services.hpp"
#include "platform/services/main_queue.hpp"
#include "platform/services/workspace.hpp"
#include "support/serial_queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nesk::fallback {
namespace {

struct WorkspaceCall {
    std::string url;
    std::thread::id thread;
};

class RecordingWorkspace final : public platform::Workspace {
  public:
    bool openURL(boost::urls::url_view url) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(url.buffer()), std::this_thread::get_id()});
        return false;  // the caller must not care
    }
    std::vector<WorkspaceCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    std::vector<std::string> urls() const {
        std::vector<std::string> urls;
        for (const auto& call : calls()) {
            urls.push_back(call.url);
        }
        return urls;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<WorkspaceCall> calls_;
};

enum class HostAnswer { opens, refuses, later };

// The host side of the extension contexts: what it was asked to open, and the completions it
// still holds. It outlives the contexts, as the real host does.
struct Host {
    HostAnswer answer = HostAnswer::opens;
    std::vector<std::string> asked;
    std::vector<std::function<void(bool)>> held;
};

class FakeContext final : public platform::ExtensionContext {
  public:
    explicit FakeContext(Host& host) : host_(host) {}

    const std::vector<platform::InputItem>& inputItems() const override { return items_; }
    void completeRequestReturningItems(std::vector<platform::ExtensionItem>) override {}
    void openURL(const boost::urls::url& url, std::function<void(bool)> completion) override {
        host_.asked.emplace_back(url.buffer());
        switch (host_.answer) {
            case HostAnswer::opens:
                return completion(true);
            case HostAnswer::refuses:
                return completion(false);
            case HostAnswer::later:
                host_.held.push_back(std::move(completion));
                return;
        }
    }

  private:
    Host& host_;
    std::vector<platform::InputItem> items_;
};

const std::string kLink = "nesk://add?url=https%3A%2F%2Fexample.com%2Fa.zip";

class OpenLink : public ::testing::Test {
  protected:
    platform::ExtensionContextPtr context() { return std::make_shared<FakeContext>(host); }

    test::SerialQueue queue;
    RecordingWorkspace workspace;
    Host host;

  private:
    platform::ScopedService<platform::MainQueue> queueInForce{queue};
    platform::ScopedService<platform::Workspace> workspaceInForce{workspace};
};

TEST_F(OpenLink, AsksTheHostFirstAndTheWorkspaceOnlyWhenTheHostDoesNotOpen) {
    struct Case {
        const char* name;
        bool withContext;
        HostAnswer answer;
        std::vector<std::string> hostAsked;
        std::vector<std::string> workspaceOpened;
    };
    const Case cases[] = {
        {"host opens", true, HostAnswer::opens, {kLink}, {}},
        {"host refuses", true, HostAnswer::refuses, {kLink}, {kLink}},
        {"no context", false, HostAnswer::opens, {}, {kLink}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace.clear();
        host = Host{c.answer, {}, {}};

        openLinkOnMainQueue(boost::urls::url(kLink), c.withContext ? context() : nullptr);
        EXPECT_TRUE(host.asked.empty());
        EXPECT_TRUE(workspace.calls().empty());

        EXPECT_EQ(queue.runPending(), 1u);
        EXPECT_EQ(host.asked, c.hostAsked);
        EXPECT_EQ(workspace.urls(), c.workspaceOpened);
    }
}

TEST_F(OpenLink, ALateRefusalOpensInTheWorkspaceOnceOnTheThreadTheHostAnswersOn) {
    host.answer = HostAnswer::later;
    openLinkOnMainQueue(boost::urls::url(kLink), context());
    openLinkOnMainQueue(boost::urls::url(kLink + "&n=2"), context());
    queue.runPending();
    ASSERT_EQ(host.held.size(), 2u);
    EXPECT_TRUE(workspace.calls().empty());

    std::thread::id answeredOn;
    std::thread hostThread([&] {
        answeredOn = std::this_thread::get_id();
        host.held[0](false);
        host.held[1](true);
    });
    hostThread.join();

    const auto calls = workspace.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, kLink);
    EXPECT_EQ(calls[0].thread, answeredOn);
    EXPECT_TRUE(queue.empty());
}

TEST_F(OpenLink, TheWorkKeepsTheContextAliveUntilItRanAndTheHostsCompletionDoesNot) {
    host.answer = HostAnswer::later;
    auto ctx = context();
    const std::weak_ptr<platform::ExtensionContext> watch = ctx;
    openLinkOnMainQueue(boost::urls::url(kLink), std::move(ctx));
    EXPECT_FALSE(watch.expired());

    queue.runPending();
    ASSERT_EQ(host.held.size(), 1u);
    EXPECT_TRUE(watch.expired());

    host.held[0](false);
    EXPECT_EQ(workspace.urls(), std::vector<std::string>{kLink});
}

TEST_F(OpenLink, LinksScheduledOneAfterAnotherOpenInThatOrder) {
    host.answer = HostAnswer::refuses;
    const std::vector<std::string> links = {kLink + "&n=1", kLink + "&n=2", kLink + "&n=3"};
    for (const auto& link : links) {
        openLinkOnMainQueue(boost::urls::url(link), context());
    }
    queue.runPending();
    EXPECT_EQ(host.asked, links);
    EXPECT_EQ(workspace.urls(), links);
}

TEST_F(OpenLink, SchedulingFromTheMainQueueItselfOpensOnALaterTurn) {
    bool openedBeforeReturn = true;
    queue.submit([&] {
        openLinkOnMainQueue(boost::urls::url(kLink), context());
        openedBeforeReturn = !host.asked.empty();
    });

    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_FALSE(openedBeforeReturn);
    EXPECT_TRUE(host.asked.empty());

    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(host.asked, std::vector<std::string>{kLink});
    EXPECT_TRUE(workspace.calls().empty());
}

}  // namespace
}  // namespace nesk::fallback
