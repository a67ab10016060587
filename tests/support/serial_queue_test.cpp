// SPDX-License-Identifier: MIT
// The serial main queue: order, turns and submissions from several threads.
#include "support/serial_queue.hpp"
#include "platform/services/main_queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nesk::test {
namespace {

bool readable(int fd, int timeoutMs = 0) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(SerialQueue, RunsItemsInSubmissionOrderOnALaterTurn) {
    SerialQueue queue;
    std::vector<std::string> ran;
    queue.submit([&] { ran.push_back("a"); });
    queue.submit([&] { ran.push_back("b"); });
    queue.submit([&] { ran.push_back("c"); });
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(queue.empty());

    EXPECT_EQ(queue.runPending(), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.runPending(), 0u);
}

TEST(SerialQueue, ReadyFdIsReadableExactlyWhileWorkWaits) {
    SerialQueue queue;
    ASSERT_GE(queue.readyFd(), 0);
    EXPECT_FALSE(readable(queue.readyFd()));
    queue.submit([] {});
    queue.submit([] {});
    EXPECT_TRUE(readable(queue.readyFd()));
    queue.runPending();
    EXPECT_FALSE(readable(queue.readyFd()));
}

TEST(SerialQueue, ItemsSubmittedByARunningItemWaitForTheNextTurn) {
    SerialQueue queue;
    std::vector<std::string> ran;
    queue.submit([&] {
        queue.submit([&] { ran.push_back("inner"); });
        ran.push_back("outer");
    });
    queue.submit([&] { ran.push_back("second"); });

    EXPECT_EQ(queue.runPending(), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "second"}));
    EXPECT_TRUE(readable(queue.readyFd()));

    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "second", "inner"}));
    EXPECT_FALSE(readable(queue.readyFd()));
}

// The main thread sleeps in poll() between turns, as the host does, while other threads submit:
// a wake-up lost between draining the fd and taking the batch would leave it waiting forever.
TEST(SerialQueue, SubmissionsFromSeveralThreadsAllRunAndKeepEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    SerialQueue queue;
    std::vector<std::vector<int>> seen(kThreads);  // touched only by the main thread
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&queue, &seen, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue.submit([&seen, t, i] { seen[t].push_back(i); });
            }
        });
    }
    std::size_t total = 0;
    while (total < std::size_t{kThreads * kPerThread}) {
        ASSERT_TRUE(readable(queue.readyFd(), 10'000)) << "work waiting but fd not readable";
        total += queue.runPending();
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    EXPECT_TRUE(queue.empty());
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t{kPerThread});
        for (int i = 0; i < kPerThread; ++i) {
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
        }
    }
}

TEST(SerialQueue, ItemsAfterAThrowingItemStayQueuedInOrder) {
    SerialQueue queue;
    std::vector<std::string> ran;
    queue.submit([&] { ran.push_back("a"); });
    queue.submit([] { throw std::runtime_error("boom"); });
    queue.submit([&] { ran.push_back("b"); });
    queue.submit([&] { ran.push_back("c"); });

    EXPECT_THROW(queue.runPending(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(readable(queue.readyFd()));

    EXPECT_EQ(queue.runPending(), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace nesk::test
