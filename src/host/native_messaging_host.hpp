// SPDX-License-Identifier: MIT
// The process entry's message loop: frames in on one descriptor, reply frames out on another,
// and the main queue run in between.
#pragma once

#include "endpoint/safari_web_extension_handler.hpp"
#include "platform/system/descriptor.hpp"

#include <memory>

namespace nesk::host {

// Runs until end of input (then finishes the requests in flight and what the main queue
// holds) or SIGTERM/SIGINT. Returns the process's exit status. The reply output owns
// `outputFd` from here on.
[[nodiscard]] int runNativeMessaging(
    int inputFd, platform::UniqueFd outputFd,
    std::shared_ptr<const endpoint::SafariWebExtensionHandler> handler);

// Blocks SIGTERM and SIGINT in this thread and every thread started after it, so that only
// the loop's signalfd sees them; ignores SIGPIPE so a closed pipe is an error, not a death.
void prepareSignals();

}  // namespace nesk::host
