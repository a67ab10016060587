// SPDX-License-Identifier: MIT
// Detached opener processes: at most a few at a time, the rest started in the order they asked,
// and one reaper thread that waits for all of them.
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
    static constexpr std::size_t kMaxRunning = 4;
    // An opener still running after this long no longer holds its place (it is still reaped):
    // on a plain desktop xdg-open runs the handler in the foreground, so a long-lived opener is
    // most likely the application itself.
    static constexpr std::chrono::seconds kPlaceHeldFor{3};

    // The process's one launcher. Never destroyed: its reaper runs until the process ends.
    static OpenerLauncher& shared();

    // Waits for a place (callers are served in the order they called), then starts `program`
    // from PATH with the one argument, detached: its own session, stdin and stdout and stderr
    // on /dev/null, no other descriptor of ours, default signal dispositions and mask. 0 when
    // it started, else the errno of the failure. Callable from any thread.
    [[nodiscard]] int launch(const std::string& program, const std::string& argument);

    // Openers started and not yet reaped.
    std::size_t unreaped() const;

  private:
    OpenerLauncher() = default;

    struct Child {
        pid_t pid;
        UniqueFd pidfd;  // invalid where the kernel gave none: then looked at now and then
        std::chrono::steady_clock::time_point started;
    };

    std::size_t placesHeld(std::chrono::steady_clock::time_point now) const;
    void startReaperOnce();
    void reap();
    [[nodiscard]] bool watch(std::vector<pollfd>& watched) const;
    void reapEnded(const std::vector<pollfd>& watched);

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
    std::vector<Child> children_;
    EventCounter childAdded_;
    bool reaperStarted_ = false;
};

}  // namespace nesk::platform
