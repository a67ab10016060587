// SPDX-License-Identifier: MIT
// Starting a program detached from the host, as openers and other helpers that may outlive it
// are started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nesk::platform {

// Starts argv[0] (looked up on PATH) with `argv`: in a session of its own, so it survives a
// browser killing the host's process group; stdin, stdout and stderr on /dev/null, as the host's
// stdout is the native-messaging pipe; no descriptor of ours but `passedAsFd3` (when not -1) as
// its fd 3; no signal blocked or ignored. 0 with `pid` set, else the errno of the failure.
[[nodiscard]] int spawnDetached(const std::vector<std::string>& argv, pid_t& pid,
                                int passedAsFd3 = -1);

// The same with several descriptors passed, as fd 3, 4, ... in order, and stderr left as ours
// when keepStandardError is set (for a helper of ours whose log lines belong with the host's).
struct DetachedDescriptors {
    std::vector<int> passed;
    bool keepStandardError = false;
};
[[nodiscard]] int spawnDetached(const std::vector<std::string>& argv, pid_t& pid,
                                const DetachedDescriptors& descriptors);

}  // namespace nesk::platform
