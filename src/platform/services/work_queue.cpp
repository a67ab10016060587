// SPDX-License-Identifier: MIT
// The worker thread: a deque under a mutex, a condition variable to wake it, an event counter
// to tell a poll loop it has run dry.
#include "platform/services/work_queue.hpp"

namespace nesk::platform {

WorkerThread::~WorkerThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void WorkerThread::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    wake_.notify_one();
}

bool WorkerThread::idle() const {
    std::lock_guard lock(mutex_);
    return items_.empty() && !busy_;
}

void WorkerThread::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
        if (items_.empty()) {
            return;  // stopping, and everything queued has run
        }
        std::function<void()> work = std::move(items_.front());
        items_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            work();
        } catch (...) {
            // One failed item must not take the thread, and every item after it, down.
        }
        work = nullptr;  // released here, with whatever it held, before the queue looks idle
        lock.lock();
        busy_ = false;
        if (items_.empty()) {
            idle_.signal();
        }
    }
}

WorkerThread& hostWorker() {
    static WorkerThread* const worker = new WorkerThread;
    return *worker;
}

WorkQueue& WorkQueue::systemDefault() {
    return hostWorker();
}

}  // namespace nesk::platform
