// SPDX-License-Identifier: MIT
// The store queue: work a reply waits for and that may block (the group lock, fsyncs) runs
// here, on a thread of its own, so that neither the network nor the browser's pipes wait for
// it. Where no thread can be had, the work runs on the caller's thread instead.
#pragma once

#include "platform/system/serial_worker.hpp"

#include <functional>

namespace nesk::platform {

class WorkQueue {
  public:
    virtual ~WorkQueue() = default;
    // Returns once the work is queued, from any thread; it runs later, one item at a time, in
    // order (or at once on this thread when the system gives the queue no thread).
    virtual void submit(std::function<void()> work) = 0;

    static WorkQueue& systemDefault();
};

// The process's store worker, behind WorkQueue::systemDefault(); never destroyed, since its
// thread may still be running when the process exits.
SerialWorker& storeWorker();

}  // namespace nesk::platform
