// SPDX-License-Identifier: MIT
// Work that may block (a file lock, fsyncs, a D-Bus call, starting a process) runs here, on a
// thread of its own, so that neither the network nor the browser's pipes wait for it.
#pragma once

#include "platform/services/main_queue.hpp"
#include "platform/system/descriptor.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nesk::platform {

class WorkQueue {
  public:
    virtual ~WorkQueue() = default;
    // Returns at once, from any thread; the work runs later, one item at a time, in order.
    virtual void submit(std::function<void()> work) = 0;

    static WorkQueue& systemDefault();
};

// A serial queue with one thread, started with the first item: a process that never has such
// work never starts it. It serves as the host's main queue too, so links are opened after the
// work submitted before them and off the threads that must not block.
class WorkerThread final : public WorkQueue, public MainQueue {
  public:
    WorkerThread() = default;
    // Runs what is queued, then stops the thread.
    ~WorkerThread() override;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void submit(std::function<void()> work) override;

    // Nothing queued and nothing running.
    [[nodiscard]] bool idle() const;
    // Raised each time the queue runs dry; a poll loop waits on it before it exits.
    int idleFd() const { return idle_.fd(); }
    void drainIdleFd() const { idle_.drain(); }

  private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
    EventCounter idle_;
};

// The process's worker; never destroyed, since its thread may still be running when the
// process exits.
WorkerThread& hostWorker();

}  // namespace nesk::platform
