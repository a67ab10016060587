#include "platform/main_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace nesk::platform {

SerialQueue::SerialQueue() : readyFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SerialQueue::~SerialQueue() {
    if (readyFd_ >= 0) {
        close(readyFd_);
    }
}

void SerialQueue::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(readyFd_, &one, sizeof(one));
}

std::size_t SerialQueue::runPending() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto drained = read(readyFd_, &count, sizeof(count));
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(items_);
    }
    for (auto& work : batch) {
        work();
    }
    return batch.size();
}

bool SerialQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

SerialQueue& hostMainQueue() {
    static SerialQueue queue;
    return queue;
}

MainQueue& MainQueue::systemDefault() {
    return hostMainQueue();
}

}  // namespace nesk::platform
