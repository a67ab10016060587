// SPDX-License-Identifier: MIT
// Closing, whole-buffer writing and the eventfd behind EventCounter.
#include "platform/system/descriptor.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace nesk::platform {

// The old descriptor is closed before `fd` is stored, so passing the number already owned would
// store a closed one; move assignment avoids this with its self check.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

bool UniqueFd::close() {
    // Ownership is given up before the call, so the destructor never closes the same number twice,
    // even after a failure. An object owning nothing passes -1 and gets false.
    return ::close(release()) == 0;
}

void printTo(int fd, std::string_view text) {
    static_cast<void>(writeAll(fd, text));
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        // After a short write, say 4 of 10 bytes, the next turn starts at the fifth.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

EventCounter::EventCounter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void EventCounter::signal() const {
    const std::uint64_t one = 1;
    // A full counter fails with EAGAIN, which ends the loop; it is nonzero then, so pollers still
    // wake.
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EventCounter::drain() const {
    std::uint64_t count = 0;
    // One read resets the counter to zero; with nothing pending it fails with EAGAIN instead of
    // blocking.
    while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace nesk::platform
