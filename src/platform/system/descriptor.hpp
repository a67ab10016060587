// SPDX-License-Identifier: MIT
// Owning file descriptors and the few things every owner of one does with it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace nesk::platform {

// Closes its descriptor when it goes; -1 owns nothing.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what it owns and takes `fd` instead.
    void reset(int fd = -1);
    // Closes now; false when the kernel reports an error, such as a deferred write failing,
    // which writers check.
    [[nodiscard]] bool close();

  private:
    int fd_ = -1;
};

// Writes every byte to `fd`, going on after interrupted and short writes; false when the
// descriptor stops taking them.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

// writeAll for what a person or a script reads (a terminal, a pipe): when the other end has gone
// there is no one left to tell, so the failure is dropped, here and nowhere else.
void printTo(int fd, std::string_view text);

// A wake-up another thread can raise and a poll loop waits on (an eventfd): raised any number of
// times, it reads as one event until drained.
class EventCounter {
  public:
    EventCounter();
    // False when the kernel gave no descriptor.
    [[nodiscard]] bool valid() const { return fd_.valid(); }
    // The descriptor to poll for input.
    int fd() const { return fd_.get(); }
    void signal() const;
    // Takes every pending signal, so the next poll waits again.
    void drain() const;

  private:
    UniqueFd fd_;
};

}  // namespace nesk::platform
