// SPDX-License-Identifier: MIT
// A serial worker: items run one at a time, in order, on a thread of its own that starts with
// the first item. A worker may be bounded (an item past the bound is refused, never run), and
// says what it does when the system will not give it a thread: run the work on the caller's
// thread, slow but correct, or keep it and try again at the next item.
#pragma once

#include "platform/system/descriptor.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace nesk::platform {

enum class WithoutAThread { runOnCaller, retryLater };

class SerialWorker {
  public:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    explicit SerialWorker(WithoutAThread fallback = WithoutAThread::runOnCaller,
                          std::size_t capacity = kUnbounded)
        : fallback_(fallback), capacity_(capacity) {}
    // Runs what is queued, then stops the thread.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // From any thread. False when the worker is full: the work is dropped unrun. Never throws
    // for want of a thread.
    [[nodiscard]] bool submit(std::function<void()> work);

    // Nothing queued and nothing running.
    [[nodiscard]] bool idle() const;
    // Raised each time the queue runs dry; a poll loop waits on it before it exits.
    int idleFd() const { return idle_.fd(); }
    void drainIdleFd() const { idle_.drain(); }
    // Items wait and no thread runs them: the system gave none yet (WithoutAThread::retryLater).
    [[nodiscard]] bool stalled() const;
    // Drops every item not begun yet (the one running, if any, finishes), and every later one.
    void discardQueued();

  private:
    void run();
    void runHere(std::unique_lock<std::mutex>& lock);
    [[nodiscard]] bool startThread();

    const WithoutAThread fallback_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool busy_ = false;
    bool stopping_ = false;
    bool discarding_ = false;
    std::thread thread_;
    EventCounter idle_;
};

}  // namespace nesk::platform
