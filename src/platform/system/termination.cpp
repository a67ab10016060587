// SPDX-License-Identifier: MIT
// The termination flag, and the pending signals it also stands for.
#include "platform/system/termination.hpp"

#include <signal.h>

#include <atomic>

namespace nesk::platform {
namespace {

std::atomic<bool>& requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

bool terminationRequested() {
    if (requested().load(std::memory_order_acquire)) {
        return true;
    }
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

void noteTerminationRequested() {
    requested().store(true, std::memory_order_release);
}

}  // namespace nesk::platform
