// SPDX-License-Identifier: MIT
// The group lock across threads standing in for host processes: turns, a stuck holder, and no
// stray tick signal left behind.
#include "platform/services/app_group_lock.hpp"
#include "build_settings.hpp"
#include "platform/services/app_group_container.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace nesk::platform {
namespace {

using namespace std::chrono_literals;

class AppGroupLockTest : public testing::Test {
  protected:
    test::TempDir data;
    test::ScopedEnvVar dataHome{"XDG_DATA_HOME", data.path().string()};
    const std::filesystem::path container =
        FileManager::systemDefault()
            .containerURLForSecurityApplicationGroupIdentifier(settings::kAppGroupIdentifier)
            .value();
};

// Threads stand in for host processes: each acquire opens the lock file anew, as another
// process would.
TEST_F(AppGroupLockTest, HoldersNeverOverlapAndEveryWaiterGetsItsTurn) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> turns{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 8; ++h) {
        hosts.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const auto lock = AppGroupLock::acquire(container);
                ASSERT_TRUE(lock.held());
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                std::this_thread::sleep_for(200us);
                inside.fetch_sub(1);
                ++turns;
            }
        });
    }
    for (auto& host : hosts) {
        host.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(turns.load(), 200);
}

// A holder that never lets go costs a bounded wait, after which the caller goes on without
// the lock rather than hanging with a download unanswered.
TEST_F(AppGroupLockTest, AHolderThatNeverLetsGoCostsABoundedWait) {
    std::optional<AppGroupLock> stuck = AppGroupLock::acquire(container);
    ASSERT_TRUE(stuck->held());
    auto waiter = std::async(std::launch::async,
                             [this] { return AppGroupLock::acquire(container, 500ms).held(); });
    const bool ended = waiter.wait_for(10s) == std::future_status::ready;
    stuck.reset();  // lets a waiter that did not give up finish
    EXPECT_TRUE(ended) << "the wait did not end";
    EXPECT_FALSE(waiter.get());
}

// Once a wait has run to its bound on a holder that never lets go, the next gives that holder
// only a short look: here it gives up while the holder still has the lock, though a whole wait
// of 5 s would have had it when the holder lets go at 2 s. Once the lock changes hands the
// whole bound is back.
TEST_F(AppGroupLockTest, AStuckHolderIsWaitedForInFullOnlyOnce) {
    std::optional<AppGroupLock> stuck = AppGroupLock::acquire(container);
    ASSERT_TRUE(stuck->held());
    EXPECT_FALSE(AppGroupLock::acquire(container, 300ms).held());
    std::thread release([&] {
        std::this_thread::sleep_for(2s);
        stuck.reset();
    });
    const bool gotItFromTheStuckHolder = AppGroupLock::acquire(container, 5s).held();
    release.join();
    EXPECT_FALSE(gotItFromTheStuckHolder);
    EXPECT_TRUE(AppGroupLock::acquire(container, 5s).held());
}

// A waiter is woken by a timer now and then to look at the clock; once it has the lock,
// nothing of that timer may interrupt what the thread does next.
TEST_F(AppGroupLockTest, AWaitLeavesNoSignalBehindToInterruptLaterCalls) {
    std::optional<AppGroupLock> holder = AppGroupLock::acquire(container);
    ASSERT_TRUE(holder->held());
    std::thread releaser([&] {
        std::this_thread::sleep_for(350ms);  // several of the waiter's ticks
        holder.reset();
    });
    const auto lock = AppGroupLock::acquire(container);
    releaser.join();
    EXPECT_TRUE(lock.held());

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pollfd never{pipeFds[0], POLLIN, 0};
    const int ready = poll(&never, 1, 400);
    const int error = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(ready, 0) << "poll was interrupted: errno " << error;
}

}  // namespace
}  // namespace nesk::platform
