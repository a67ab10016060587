// SPDX-License-Identifier: MIT
// The process's two serial workers and the services they stand behind.
#include "build_settings.hpp"
#include "platform/logs/log.hpp"
#include "platform/services/main_queue.hpp"
#include "platform/services/work_queue.hpp"

#include <string>

namespace nesk::platform {
namespace {

class StoreQueue final : public WorkQueue {
  public:
    void submit(std::function<void()> work) override {
        // The store worker is unbounded (kUnbounded), so it never refuses work.
        static_cast<void>(storeWorker().submit(std::move(work)));
    }
};

class LinkQueue final : public MainQueue {
  public:
    void submit(std::function<void()> work) override {
        if (!linkWorker().submit(std::move(work))) {
            static const Logger logger(std::string(settings::kBundleIdentifier), "links");
            logger.error("Too many links waiting to be opened; one is left in the pending list");
        }
    }
};

}  // namespace

SerialWorker& storeWorker() {
    static SerialWorker* const worker = new SerialWorker(WithoutAThread::runOnCaller);
    return *worker;
}

SerialWorker& linkWorker() {
    // A link that finds no thread waits for the next one's try; the store's work never does.
    static SerialWorker* const worker =
        new SerialWorker(WithoutAThread::retryLater, kMainQueueCapacity);
    return *worker;
}

WorkQueue& WorkQueue::systemDefault() {
    static StoreQueue queue;
    return queue;
}

MainQueue& MainQueue::systemDefault() {
    static LinkQueue queue;
    return queue;
}

}  // namespace nesk::platform
