// SPDX-License-Identifier: MIT
// Detached opener processes: at most a few alive at a time, the rest started in the order they
// asked or given up after a short wait, hung ones ended, and one reaper thread that waits for
// all of them.
#pragma once

#include "platform/logs/log.hpp"
#include "platform/system/descriptor.hpp"

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::platform {

// The log channel of link opening (category "opener"), for whichever route a link takes.
const Logger& openerLog();

// Whether `argument` can be handed to a program as one argument beside our environment: the
// kernel refuses an argument of MAX_ARG_STRLEN (32 pages) or more, and arguments with the
// environment beyond sysconf(_SC_ARG_MAX).
[[nodiscard]] bool fitsOnCommandLine(std::string_view argument);

class OpenerLauncher {
  public:
    struct Bounds {
        // Openers alive at a time, whatever their age.
        std::size_t maxRunning = 4;
        // An opener still running after this is ended (SIGKILL to it alone, not to its
        // session: on a plain desktop xdg-open waits for the application it started, which
        // goes on).
        std::chrono::milliseconds longestRun{10'000};
        // How long a link waits for a place before it is given up.
        std::chrono::milliseconds longestWaitForAPlace{1'000};
    };

    // The process's one launcher, with the default bounds. Never destroyed: its reaper runs
    // until the process ends.
    static OpenerLauncher& shared();
    // Another one with other bounds, for tests; never destroyed either.
    static OpenerLauncher& make(Bounds bounds);

    // Waits up to longestWaitForAPlace for a place (callers are served in the order they
    // called), then starts `program` from PATH with the one argument, detached: its own
    // session, stdin and stdout and stderr on /dev/null, no other descriptor of ours, default
    // signal dispositions and mask. 0 when it started, EAGAIN when every place stayed taken,
    // else the errno of the failure. Callable from any thread.
    [[nodiscard]] int launch(const std::string& program, const std::string& argument);

    const Bounds& bounds() const { return bounds_; }
    // Openers started and not yet reaped.
    std::size_t unreaped() const;
    // Openers ended for running past longestRun.
    std::size_t ended() const;

  private:
    explicit OpenerLauncher(Bounds bounds) : bounds_(bounds) {}

    struct Child {
        pid_t pid;
        UniqueFd pidfd;  // invalid where the kernel gave none: then looked at now and then
        std::chrono::steady_clock::time_point started;
        bool killed = false;
    };

    std::chrono::steady_clock::time_point endOverdue();
    void skipGivenUp();
    void startReaperOnce();
    void reap();
    [[nodiscard]] bool watch(std::vector<pollfd>& watched) const;
    void reapEnded(const std::vector<pollfd>& watched);

    const Bounds bounds_;
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
    std::vector<std::uint64_t> givenUp_;
    std::vector<Child> children_;
    EventCounter childAdded_;
    std::size_t ended_ = 0;
    bool reaperStarted_ = false;
};

}  // namespace nesk::platform
