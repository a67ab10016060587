// SPDX-License-Identifier: MIT
// A main queue that a test runs by hand, one turn at a time, on its own thread.
#pragma once

#include "platform/services/main_queue.hpp"
#include "platform/system/descriptor.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace nesk::test {

// A queue whose owner runs it by hand, on its own thread, one turn at a time.
class SerialQueue final : public platform::MainQueue {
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
    platform::EventCounter ready_;
};

}  // namespace nesk::test
