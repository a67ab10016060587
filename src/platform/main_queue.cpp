// The host's serial main queue, woken through an event counter the host's loop polls.
#include "platform/main_queue.hpp"

#include <iterator>

namespace nesk::platform {

void SerialQueue::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    ready_.signal();
}

std::size_t SerialQueue::runPending() {
    // Drain the counter before taking the batch: a submission racing with us then leaves the fd
    // readable, at worst for an empty turn, and never waiting unseen.
    ready_.drain();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(items_);
    }
    std::size_t ran = 0;
    try {
        while (!batch.empty()) {
            // Each item is released as soon as it has run, with whatever it holds.
            std::function<void()> work = std::move(batch.front());
            batch.pop_front();
            ++ran;
            work();
        }
    } catch (...) {
        // The items after a throwing one are not lost: they go back to the front, in order.
        {
            std::lock_guard lock(mutex_);
            items_.insert(items_.begin(), std::make_move_iterator(batch.begin()),
                          std::make_move_iterator(batch.end()));
        }
        ready_.signal();
        throw;
    }
    return ran;
}

bool SerialQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

SerialQueue& hostMainQueue() {
    // Never destroyed: other threads may still submit while the process exits.
    static SerialQueue* const queue = new SerialQueue;
    return *queue;
}

MainQueue& MainQueue::systemDefault() {
    return hostMainQueue();
}

}  // namespace nesk::platform
