// SPDX-License-Identifier: MIT
// Starting openers detached, a bounded number at a time, and reaping them all
// from one thread through pidfds.
#include "platform/desktop/opener_launcher.hpp"

#include "build_settings.hpp"
#include "platform/system/detached_spawn.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace nesk::platform {
namespace {

// Without a pidfd (an old kernel, or no descriptor left) a child is looked at this often.
constexpr int kPollWithoutPidfdMs = 100;

// Through syscall(2): Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::size_t environmentSize() {
    std::size_t size = 0;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        size += std::strlen(*entry) + 1 + sizeof(char*);
    }
    return size;
}

}  // namespace

const Logger& openerLog() {
    static const Logger* const log = new Logger(std::string(settings::kBundleIdentifier), "opener");
    return *log;
}

bool fitsOnCommandLine(std::string_view argument) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const long argMax = ::sysconf(_SC_ARG_MAX);
    const std::size_t longestArgument = 32 * static_cast<std::size_t>(page > 0 ? page : 4096);
    const std::size_t needed = argument.size() + 1;
    // The program's own name and path count too; a few KiB stand in for them.
    constexpr std::size_t kRoomForTheProgram = 4096;
    return needed < longestArgument &&
           (argMax <= 0 ||
            needed + environmentSize() + kRoomForTheProgram <= static_cast<std::size_t>(argMax));
}

OpenerLauncher& OpenerLauncher::shared() {
    // Never destroyed: the reaper thread may still use it while the process exits.
    static OpenerLauncher* const launcher = new OpenerLauncher(Bounds{});
    return *launcher;
}

OpenerLauncher& OpenerLauncher::make(Bounds bounds) {
    return *new OpenerLauncher(bounds);
}

int OpenerLauncher::launch(const std::string& program, const std::string& argument) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    const auto giveUpAt = std::chrono::steady_clock::now() + bounds_.longestWaitForAPlace;
    const auto myTurnWithAPlace = [&] {
        return ticket == serving_ && children_.size() < bounds_.maxRunning;
    };
    // A place comes free when an opener ends, on its own or ended by the reaper at its bound.
    const bool placed = turn_.wait_until(lock, giveUpAt, myTurnWithAPlace);
    if (!placed) {
        // Out of line: the callers behind are served in order all the same.
        if (ticket == serving_) {
            ++serving_;
        } else {
            givenUp_.push_back(ticket);
        }
        skipGivenUp();
        turn_.notify_all();
        return EAGAIN;
    }
    ++serving_;
    skipGivenUp();
    turn_.notify_all();

    pid_t pid = -1;
    if (const int spawned = spawnDetached({program, argument}, pid); spawned != 0) {
        return spawned;
    }
    // The child is ours until reaped, so its pid cannot be reused before pidfd_open.
    children_.push_back({pid, UniqueFd(openPidfd(pid)), std::chrono::steady_clock::now()});
    startReaperOnce();
    childAdded_.signal();
    return 0;
}

// Called with the mutex held: tickets given up are passed over when their turn comes.
void OpenerLauncher::skipGivenUp() {
    for (auto at = std::find(givenUp_.begin(), givenUp_.end(), serving_); at != givenUp_.end();
         at = std::find(givenUp_.begin(), givenUp_.end(), serving_)) {
        givenUp_.erase(at);
        ++serving_;
    }
}

std::size_t OpenerLauncher::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::size_t OpenerLauncher::unreaped() const {
    std::lock_guard lock(mutex_);
    return children_.size();
}

// Called with the mutex held.
void OpenerLauncher::startReaperOnce() {
    if (reaperStarted_) {
        return;
    }
    // The reaper blocks every signal, leaving them to the threads that handle them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread([this] { reap(); }).detach();
        reaperStarted_ = true;
    } catch (const std::system_error&) {
        // The children stay zombies until we exit, or until a later launch starts the reaper.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Waits on each child's pidfd, never on "any child": other code waits for children of its own.
void OpenerLauncher::reap() {
    std::vector<pollfd> watched;
    for (;;) {
        const auto nextOverdue = endOverdue();
        const bool someWithoutPidfd = watch(watched);
        int timeout = someWithoutPidfd ? kPollWithoutPidfdMs : -1;
        if (nextOverdue != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                nextOverdue - std::chrono::steady_clock::now());
            const int leftMs = static_cast<int>(std::max<long long>(left.count(), 0));
            timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
        }
        const int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollWithoutPidfdMs));
        }
        if (childAdded_.valid()) {
            childAdded_.drain();
        }
        reapEnded(watched);
    }
}

// Ends the openers that ran past their bound, and says when the next one will have; max()
// when none is running. The kill goes to the opener's pid alone, which is still ours (not yet
// reaped), so it cannot hit another process.
std::chrono::steady_clock::time_point OpenerLauncher::endOverdue() {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    std::size_t endedNow = 0;
    {
        std::lock_guard lock(mutex_);
        for (Child& child : children_) {
            if (child.killed) {
                continue;
            }
            const auto due = child.started + bounds_.longestRun;
            if (due <= now) {
                ::kill(child.pid, SIGKILL);
                child.killed = true;
                ++ended_;
                ++endedNow;
            } else {
                next = std::min(next, due);
            }
        }
    }
    if (endedNow > 0) {
        // Counts and bounds are no secret: in the text itself, not as a private argument.
        openerLog().error("Ended " + std::to_string(endedNow) + " opener(s) still running after " +
                          std::to_string(bounds_.longestRun.count()) + " ms");
    }
    return next;
}

// What to poll: the wake-up for new children and every child's pidfd. True when some child
// (or the wake-up) has no descriptor and must be looked at now and then.
bool OpenerLauncher::watch(std::vector<pollfd>& watched) const {
    bool someWithoutPidfd = !childAdded_.valid();
    watched.clear();
    if (childAdded_.valid()) {
        watched.push_back({childAdded_.fd(), POLLIN, 0});
    }
    std::lock_guard lock(mutex_);
    for (const Child& child : children_) {
        if (child.pidfd) {
            watched.push_back({child.pidfd.get(), POLLIN, 0});
        } else {
            someWithoutPidfd = true;
        }
    }
    return someWithoutPidfd;
}

// Reaps the children that ended and lets the next callers have their places. Only this thread
// removes children, so the descriptors polled are still theirs.
void OpenerLauncher::reapEnded(const std::vector<pollfd>& watched) {
    const auto ended = [&](const Child& child) {
        if (!child.pidfd) {
            return ::waitpid(child.pid, nullptr, WNOHANG) == child.pid;
        }
        const auto entry = std::find_if(watched.begin(), watched.end(),
                                        [&](const pollfd& p) { return p.fd == child.pidfd.get(); });
        if (entry == watched.end() || entry->revents == 0) {
            return false;
        }
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info,
                        WEXITED) < 0 &&
               errno == EINTR) {
        }
        return true;
    };
    std::lock_guard lock(mutex_);
    if (std::erase_if(children_, ended) > 0) {
        turn_.notify_all();
    }
}

}  // namespace nesk::platform
