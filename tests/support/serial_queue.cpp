// SPDX-License-Identifier: MIT
// The hand-run queue's turns.
#include "support/serial_queue.hpp"

#include <iterator>

namespace nesk::test {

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

}  // namespace nesk::test
