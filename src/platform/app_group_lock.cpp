#include "platform/app_group_lock.hpp"

#include "platform/app_group_container.hpp"
#include "platform/services.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace nesk::platform {

namespace {

constexpr const char* kLockFileName = "pending_safari_downloads.lock";
// A holder does a few small synced writes; a lock that has not changed hands for this long is
// stuck.
constexpr auto kLongestWait = std::chrono::seconds(30);

timespec lastTurn(int fd) {
    struct stat status {};
    ::fstat(fd, &status);
    return status.st_mtim;
}

}  // namespace

AppGroupLock AppGroupLock::acquire(std::string_view groupIdentifier) {
    const auto container =
        service<FileManager>().containerURLForSecurityApplicationGroupIdentifier(groupIdentifier);
    if (!container) {
        return AppGroupLock(-1);
    }
    // Close-on-exec: a child such as the link opener must not keep the lock held.
    const int fd = ::open((*container / kLockFileName).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return AppGroupLock(-1);
    }
    // Polled rather than blocking, so that a stuck holder costs a bounded wait. The bound is on
    // the lock not changing hands, not on our whole wait: behind many hosts appending at once
    // the queue alone can take longer, and going on unserialised then would lose appends.
    // Every holder stamps the lock file's time when its turn begins.
    auto turn = lastTurn(fd);
    auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::futimens(fd, nullptr);
            return AppGroupLock(fd);
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return AppGroupLock(-1);
        }
        const auto now = std::chrono::steady_clock::now();
        if (const auto seen = lastTurn(fd);
            seen.tv_sec != turn.tv_sec || seen.tv_nsec != turn.tv_nsec) {
            turn = seen;
            deadline = now + kLongestWait;
        } else if (now >= deadline) {
            ::close(fd);
            return AppGroupLock(-1);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

AppGroupLock::~AppGroupLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
    }
}

}  // namespace nesk::platform
