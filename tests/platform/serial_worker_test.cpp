// SPDX-License-Identifier: MIT
// The serial worker: order, its own thread, its bound, going away.
#include "platform/system/serial_worker.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nesk::platform {
namespace {

bool readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

// Items run in order on the worker's own thread, a throwing one included, and the idle counter
// tells a waiting loop when the last has run.
TEST(SerialWorker, RunsItemsInOrderOffTheCallersThreadAndSaysWhenItIsDry) {
    SerialWorker worker;
    EXPECT_TRUE(worker.idle());
    std::mutex mutex;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    std::mutex gate;
    gate.lock();  // holds the first item until everything is queued
    const auto record = [&](std::string name) {
        std::lock_guard lock(mutex);
        ran.push_back(std::move(name));
        threads.push_back(std::this_thread::get_id());
    };
    EXPECT_TRUE(worker.submit([&] {
        std::lock_guard wait(gate);
        record("a");
    }));
    EXPECT_TRUE(worker.submit([] { throw std::runtime_error("one item fails"); }));
    EXPECT_TRUE(worker.submit([&] { record("b"); }));
    EXPECT_TRUE(worker.submit([&] { record("c"); }));
    EXPECT_FALSE(worker.idle());
    gate.unlock();

    ASSERT_TRUE(readable(worker.idleFd(), 5000));
    EXPECT_TRUE(worker.idle());
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    for (const auto id : threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, threads.front());
    }
}

TEST(SerialWorker, GoingAwayRunsWhatIsQueuedFirst) {
    std::vector<int> ran;
    {
        SerialWorker worker;
        for (int n = 0; n < 100; ++n) {
            EXPECT_TRUE(worker.submit([&ran, n] { ran.push_back(n); }));
        }
    }
    EXPECT_EQ(ran.size(), 100u);
}

// A bounded worker refuses what does not fit and never runs it; discarding drops what has not
// begun, and refuses everything after.
TEST(SerialWorker, ABoundedWorkerRefusesPastItsBoundAndDiscardsWhatWaits) {
    SerialWorker worker(WithoutAThread::retryLater, 2);
    std::mutex gate;
    gate.lock();
    std::atomic<int> ran{0};
    std::atomic<bool> begun{false};
    ASSERT_TRUE(worker.submit([&] {
        begun = true;
        std::lock_guard wait(gate);
        ++ran;
    }));
    while (!begun) {
        std::this_thread::yield();
    }
    // The first is running; two more fit, the fourth does not.
    const auto count = [&] { ++ran; };
    for (int n = 0; n < 50 && worker.submit(count); ++n) {
    }
    EXPECT_FALSE(worker.submit(count));
    worker.discardQueued();
    EXPECT_FALSE(worker.submit(count));
    gate.unlock();
    ASSERT_TRUE(readable(worker.idleFd(), 5000));
    EXPECT_TRUE(worker.idle());
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace nesk::platform
