// SPDX-License-Identifier: MIT
// The serial worker: a deque under a mutex, a condition variable to wake its thread, an event
// counter to tell a poll loop it has run dry.
#include "platform/system/serial_worker.hpp"

#include <system_error>

namespace nesk::platform {

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Called with the mutex held. At the process limit (RLIMIT_NPROC) or without memory for a
// stack, std::thread throws: that must reach neither the caller nor the loop above it.
bool SerialWorker::startThread() {
    if (thread_.joinable()) {
        return true;
    }
    try {
        thread_ = std::thread([this] { run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool SerialWorker::submit(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (discarding_ || items_.size() >= capacity_) {
        return false;
    }
    items_.push_back(std::move(work));
    if (startThread()) {
        lock.unlock();
        wake_.notify_one();
        return true;
    }
    // While items run on a caller's thread (this one, from inside an item, or another), a new
    // one joins them there rather than running inside or beside them.
    if (fallback_ == WithoutAThread::runOnCaller && !busy_) {
        runHere(lock);
    }
    return true;
}

bool SerialWorker::idle() const {
    std::lock_guard lock(mutex_);
    return items_.empty() && !busy_;
}

bool SerialWorker::stalled() const {
    std::lock_guard lock(mutex_);
    return !items_.empty() && !busy_ && !thread_.joinable();
}

void SerialWorker::discardQueued() {
    std::lock_guard lock(mutex_);
    discarding_ = true;
    items_.clear();
    if (!busy_) {
        idle_.signal();
    }
}

void SerialWorker::runHere(std::unique_lock<std::mutex>& lock) {
    busy_ = true;
    while (!items_.empty()) {
        std::function<void()> work = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
        }
        work = nullptr;
        lock.lock();
    }
    busy_ = false;
    idle_.signal();
}

void SerialWorker::run() {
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

}  // namespace nesk::platform
