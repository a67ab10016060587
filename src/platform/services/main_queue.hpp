// SPDX-License-Identifier: MIT
// The main queue: work items run one at a time, in submission order, off the caller's thread.
#pragma once

#include <functional>

namespace nesk::platform {

class MainQueue {
  public:
    virtual ~MainQueue() = default;
    // Returns at once, from any thread (the main thread included); the work runs on a later turn.
    virtual void submit(std::function<void()> work) = 0;

    // The host's worker thread (work_queue.hpp).
    static MainQueue& systemDefault();
};

}  // namespace nesk::platform
