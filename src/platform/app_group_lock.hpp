// Serialises read-modify-write of an app group's shared stores across processes: browsers start
// one host process per message, so several may append to the same list at once.
#pragma once

#include <chrono>
#include <string_view>

namespace nesk::platform {

class AppGroupLock {
  public:
    // Waits for the group's lock (an advisory lock on a file in its container). When it cannot be
    // had, because there is no container or a holder never lets go, the result holds nothing and
    // the caller goes on unserialised: a late append beats a lost one.
    // A holder does a few small synced writes: a lock that has not changed hands for
    // `longestWait` is taken to be stuck.
    static constexpr std::chrono::milliseconds kLongestWait{30'000};
    static AppGroupLock acquire(std::string_view groupIdentifier,
                                std::chrono::milliseconds longestWait = kLongestWait);

    AppGroupLock(AppGroupLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    AppGroupLock& operator=(AppGroupLock&&) = delete;
    AppGroupLock(const AppGroupLock&) = delete;
    AppGroupLock& operator=(const AppGroupLock&) = delete;
    ~AppGroupLock();

    bool held() const { return fd_ >= 0; }

  private:
    explicit AppGroupLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace nesk::platform
