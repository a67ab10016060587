#include "platform/http_client.hpp"
#include "platform/main_queue.hpp"
#include "support/fixture_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace nesk::platform {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    std::optional<std::string> body;
    std::optional<TransportError> error;
    std::thread::id thread;
};

// A serial queue run by a thread of its own, set as the client's delegate queue while it lives.
class DelegateThread {
  public:
    DelegateThread() : runner_([this] { run(); }) {
        HttpClient::sharedSession().setDelegateQueue(&queue_);
    }
    ~DelegateThread() {
        HttpClient::sharedSession().setDelegateQueue(nullptr);
        stopping_ = true;
        queue_.submit([] {});
        runner_.join();
    }
    std::thread::id id() const { return runner_.get_id(); }

  private:
    void run() {
        while (!stopping_) {
            pollfd ready{queue_.readyFd(), POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                queue_.runPending();
            }
        }
    }
    SerialQueue queue_;
    std::atomic<bool> stopping_{false};
    std::thread runner_;
};

std::future<Outcome> fetch(const std::string& url, double timeout,
                           std::chrono::milliseconds workInCompletion = 0ms) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    HttpClient::sharedSession()
        .dataTaskWithRequest(
            HttpRequest(boost::urls::url(url), timeout),
            [promise, workInCompletion](auto body, auto, auto error) {
                std::this_thread::sleep_for(workInCompletion);
                promise->set_value({std::move(body), std::move(error), std::this_thread::get_id()});
            })
        .resume();
    return future;
}

// Completions run on the delegate queue's thread, one after another, while the network goes
// on: a completion slower than the timeout holds up no other request.
TEST(HttpClientDelegateQueue, CompletionsRunThereAndASlowOneHoldsUpNoOtherRequest) {
    test::FixtureServer server;
    server.setBehaviour([](const test::RecordedRequest& request) -> test::Behaviour {
        if (request.target == "/second") {
            return test::Trickle{{R"({"second":true})"}, 300ms};
        }
        return test::Respond{200, R"({"first":true})"};
    });
    DelegateThread delegate;
    auto first = fetch(server.baseURL() + "/first", 1.0, 2500ms);
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    auto second = fetch(server.baseURL() + "/second", 1.0);

    const Outcome one = first.get();
    const Outcome two = second.get();
    EXPECT_EQ(one.body, R"({"first":true})");
    EXPECT_FALSE(two.error) << two.error->localizedDescription;
    EXPECT_EQ(two.body, R"({"second":true})");
    EXPECT_EQ(one.thread, delegate.id());
    EXPECT_EQ(two.thread, delegate.id());
}

}  // namespace
}  // namespace nesk::platform
