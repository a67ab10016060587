// SPDX-License-Identifier: MIT
// The main queue of the host: its worker thread.
#include "platform/services/main_queue.hpp"

#include "platform/services/work_queue.hpp"

namespace nesk::platform {

MainQueue& MainQueue::systemDefault() {
    // The host's worker runs the main queue: opening a link may wait on D-Bus or start a
    // process, which neither the network nor the browser's pipes may wait for.
    return hostWorker();
}

}  // namespace nesk::platform
