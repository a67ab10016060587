// SPDX-License-Identifier: MIT
// The main queue: the queue links are opened from. Work for it runs one item at a time, in
// order, off the caller's thread, after the reply it follows, and never before or in the way of
// a store's work: it has a thread of its own. It is bounded, and what it still holds when the
// process ends is dropped.
// Keeps the names of the platform the logic was written for (MainQueue): docs/design.md, "Names
// kept from the platform".
#pragma once

#include "platform/system/serial_worker.hpp"

#include <cstddef>
#include <functional>

namespace nesk::platform {

class MainQueue {
  public:
    virtual ~MainQueue() = default;
    // Returns at once, from any thread (the main thread included); the work runs on a later
    // turn, or not at all when the queue is full (the caller's record is already stored).
    virtual void submit(std::function<void()> work) = 0;

    // The host's link worker.
    static MainQueue& systemDefault();
};

// Links and change signals waiting at most: each may wait a second on the session bus.
inline constexpr std::size_t kMainQueueCapacity = 64;

// The process's link worker, behind MainQueue::systemDefault(); never destroyed.
SerialWorker& linkWorker();

}  // namespace nesk::platform
