// SPDX-License-Identifier: MIT
// Serialises read-modify-write of an app group's shared stores across processes: browsers start
// one host process per message, so several may append to the same list at once.
#pragma once

#include "platform/system/descriptor.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace nesk::platform {

// The file in the group's container whose advisory lock is the group's lock.
inline constexpr std::string_view kAppGroupLockFileName = "pending_safari_downloads.lock";

class AppGroupLock {
  public:
    // Waits for the lock of the group whose container is `container` (an advisory lock on
    // kAppGroupLockFileName in it). When it cannot be had, because the file cannot be opened or a
    // holder never lets go, the result holds nothing and the caller goes on unserialised: a late
    // append beats a lost one.
    // A holder does a few small synced writes: a lock that has not changed hands for
    // `longestWait` is taken to be stuck.
    // Once a wait of this process has run to that bound, later ones give the same holder only
    // kWaitOnAStuckHolder, unless the lock is seen to change hands. A wait also ends, holding
    // nothing, as soon as the process is asked to end (terminationRequested()).
    static constexpr std::chrono::milliseconds kLongestWait{30'000};
    static constexpr std::chrono::milliseconds kWaitOnAStuckHolder{200};
    [[nodiscard]] static AppGroupLock acquire(const std::filesystem::path& container,
                                              std::chrono::milliseconds longestWait = kLongestWait);

    // Closing the lock file lets the lock go.
    [[nodiscard]] bool held() const { return fd_.valid(); }

  private:
    explicit AppGroupLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace nesk::platform
