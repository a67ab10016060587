// SPDX-License-Identifier: MIT
// The main queue: work items run one at a time, in submission order, off the caller's thread.
#pragma once

#include "platform/descriptor.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace nesk::platform {

class MainQueue {
  public:
    virtual ~MainQueue() = default;
    // Returns at once, from any thread (the main thread included); the work runs on a later turn.
    virtual void submit(std::function<void()> work) = 0;

    // The host's worker thread (work_queue.hpp).
    static MainQueue& systemDefault();
};

// A queue whose owner runs it by hand, on its own thread, one turn at a time.
class SerialQueue final : public MainQueue {
  public:
    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void submit(std::function<void()> work) override;

    // Readable while work is waiting.
    int readyFd() const { return ready_.fd(); }
    // Runs the items waiting now, in order; items they submit wait for the next call. An item
    // that throws ends the turn: the exception propagates and the items after it stay queued.
    std::size_t runPending();
    bool empty() const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> items_;
    EventCounter ready_;
};

}  // namespace nesk::platform
