// SPDX-License-Identifier: MIT
// The group lock: flock on a file in the container, with a bounded wait on a stuck holder.
#include "platform/services/app_group_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/termination.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace nesk::platform {

namespace {

timespec lastTurn(int fd) {
    struct stat status {};
    ::fstat(fd, &status);
    return status.st_mtim;
}

// How often a blocked wait wakes to look at the clock.
constexpr long kTickNanoseconds = 100'000'000;

int tickSignal() {
    return SIGRTMIN + 4;
}

sigset_t tickSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, tickSignal());
    return set;
}

// Waits in the kernel for the lock, so that it is taken the moment it is let go, and is
// interrupted by a timer's signal now and then to look at the clock. The signal goes to this
// thread only and is blocked in it except inside that one call, so nothing else it does is
// ever interrupted; a tick still pending at the end is taken, not delivered.
class TickedWait {
  public:
    TickedWait() {
        static std::once_flag handlerInstalled;
        std::call_once(handlerInstalled, [] {
            struct sigaction action {};
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;  // no SA_RESTART: the interrupted flock returns EINTR
            ::sigaction(tickSignal(), &action, nullptr);
        });
        const sigset_t tick = tickSignalSet();
        pthread_sigmask(SIG_BLOCK, &tick, &previousMask_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = tickSignal();
        event._sigev_un._tid = gettid();
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            return;
        }
        const itimerspec every{{0, kTickNanoseconds}, {0, kTickNanoseconds}};
        armed_ = ::timer_settime(timer_, 0, &every, nullptr) == 0;
        if (!armed_) {
            ::timer_delete(timer_);
        }
    }
    ~TickedWait() {
        if (armed_) {
            ::timer_delete(timer_);
        }
        const sigset_t tick = tickSignalSet();
        const timespec now{};
        while (::sigtimedwait(&tick, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    TickedWait(const TickedWait&) = delete;
    TickedWait& operator=(const TickedWait&) = delete;

    bool armed() const { return armed_; }

    // True once the lock is ours; false at the next tick or on an error.
    bool waitForLock(int fd) {
        const sigset_t tick = tickSignalSet();
        pthread_sigmask(SIG_UNBLOCK, &tick, nullptr);
        const bool taken = ::flock(fd, LOCK_EX) == 0;
        const int error = errno;
        pthread_sigmask(SIG_BLOCK, &tick, nullptr);
        errno = error;
        return taken;
    }

  private:
    sigset_t previousMask_{};
    timer_t timer_{};
    bool armed_ = false;
};

// Set once a wait in this process ran to its bound without the lock changing hands: the holder
// is stuck, and the next download need not find that out again at the same cost.
std::atomic<bool>& heldByAStuckHolder() {
    static std::atomic<bool> stuck{false};
    return stuck;
}

}  // namespace

AppGroupLock AppGroupLock::acquire(const std::filesystem::path& container,
                                   std::chrono::milliseconds longestWait) {
    // Close-on-exec: a child such as the link opener must not keep the lock held.
    // Non-blocking and a regular file: something else planted at its name is no lock.
    UniqueFd file(::open((container / kAppGroupLockFileName).c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return AppGroupLock(UniqueFd());
    }
    const int fd = file.get();
    // A stuck holder costs a bounded wait. The bound is on the lock not changing hands, not on
    // our whole wait: behind many hosts appending at once the queue alone can take longer, and
    // going on unserialised then would lose appends. Every holder stamps the lock file's time
    // when its turn begins. Where no timer can be had, the lock is polled instead.
    // A holder already found stuck gets a short look, not the whole bound again; a turn seen to
    // change hands since gives the whole bound back.
    auto turn = lastTurn(fd);
    const auto firstWait = heldByAStuckHolder().load(std::memory_order_relaxed)
                               ? std::min(longestWait, kWaitOnAStuckHolder)
                               : longestWait;
    auto deadline = std::chrono::steady_clock::now() + firstWait;
    auto pause = std::chrono::microseconds(200);
    std::optional<TickedWait> ticked;
    for (;;) {
        const bool taken = ticked && ticked->armed() ? ticked->waitForLock(fd)
                                                     : ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (taken) {
            heldByAStuckHolder().store(false, std::memory_order_relaxed);
            ::futimens(fd, nullptr);
            return AppGroupLock(std::move(file));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return AppGroupLock(UniqueFd());
        }
        const auto now = std::chrono::steady_clock::now();
        if (const auto seen = lastTurn(fd);
            seen.tv_sec != turn.tv_sec || seen.tv_nsec != turn.tv_nsec) {
            turn = seen;
            heldByAStuckHolder().store(false, std::memory_order_relaxed);
            deadline = now + longestWait;
        } else if (now >= deadline) {
            heldByAStuckHolder().store(true, std::memory_order_relaxed);
            return AppGroupLock(UniqueFd());
        }
        // The process is ending: what it has accepted is written now, unserialised, rather
        // than lost with it.
        if (terminationRequested()) {
            return AppGroupLock(UniqueFd());
        }
        if (!ticked) {
            ticked.emplace();  // only once the lock is found taken
        }
        if (!ticked->armed()) {
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
        }
    }
}

}  // namespace nesk::platform
