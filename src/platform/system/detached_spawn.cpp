// SPDX-License-Identifier: MIT
// posix_spawn with the file actions and attributes of a detached child.
#include "platform/system/detached_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nesk::platform {
namespace {

class SpawnFileActions {
  public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // Nothing the child prints may reach the browser, and no descriptor of ours (the
    // native-messaging pipe's saved copy among them) may outlive us in it or what it starts.
    bool isolate(const DetachedDescriptors& descriptors) {
        if (!ok_) {
            return false;
        }
        // Each goes first to a number above every target, so that no dup2 lands on a
        // descriptor still to be passed.
        const int targets = 3 + static_cast<int>(descriptors.passed.size());
        int parked = targets + 16;
        for (const int fd : descriptors.passed) {
            parked = std::max(parked, fd + 1);
        }
        const int firstParked = parked;
        for (const int fd : descriptors.passed) {
            if (posix_spawn_file_actions_adddup2(&actions_, fd, parked++) != 0) {
                return false;
            }
        }
        for (int i = 0; i < targets - 3; ++i) {
            if (posix_spawn_file_actions_adddup2(&actions_, firstParked + i, 3 + i) != 0) {
                return false;
            }
        }
        return posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               (descriptors.keepStandardError ||
                posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0) &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, targets) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // Blocked and ignored signals survive exec; the child starts with neither.
    bool detach() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        return ok_ && posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF |
                                                          POSIX_SPAWN_SETSID) == 0;
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

}  // namespace

int spawnDetached(const std::vector<std::string>& argv, pid_t& pid, int passedAsFd3) {
    DetachedDescriptors descriptors;
    if (passedAsFd3 >= 0) {
        descriptors.passed.push_back(passedAsFd3);
    }
    return spawnDetached(argv, pid, descriptors);
}

int spawnDetached(const std::vector<std::string>& argv, pid_t& pid,
                  const DetachedDescriptors& descriptors) {
    if (argv.empty()) {
        return EINVAL;
    }
    SpawnFileActions actions;
    SpawnAttributes attributes;
    // Only the dup2s (or the closing of what follows) can fail here, short of memory.
    if (!actions.isolate(descriptors) || !attributes.detach()) {
        return ENOMEM;
    }
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return posix_spawnp(&pid, words.front().c_str(), actions.get(), attributes.get(),
                        pointers.data(), environ);
}

}  // namespace nesk::platform
