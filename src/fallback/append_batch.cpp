// SPDX-License-Identifier: MIT
// The batch of downloads waiting for the stores: whoever finds it empty schedules its storing.
#include "fallback/append_batch.hpp"

#include "fallback/pending_download_queue.hpp"
#include "platform/services.hpp"
#include "platform/services/main_queue.hpp"
#include "platform/services/work_queue.hpp"

#include <mutex>
#include <vector>

namespace nesk::fallback {
namespace {

struct Waiting {
    std::mutex mutex;
    std::vector<AcceptedDownload> downloads;
};

Waiting& waiting() {
    static Waiting* const batch = new Waiting;  // may be used by the worker at exit
    return *batch;
}

void storeWaitingBatch() {
    std::vector<AcceptedDownload> batch;
    {
        std::lock_guard lock(waiting().mutex);
        batch.swap(waiting().downloads);
    }
    std::vector<const JsonObject*> payloads;
    payloads.reserve(batch.size());
    for (const auto& download : batch) {
        payloads.push_back(&download.payload);
    }
    const std::vector<bool> taken = storePendingDownloads(payloads);
    for (const auto& download : batch) {
        download.reply();
    }
    auto& links = platform::service<platform::MainQueue>();
    bool anyTaken = false;
    for (bool one : taken) {
        anyTaken = anyTaken || one;
    }
    if (anyTaken) {
        links.submit([] { postPendingDownloadsChanged(); });
    }
    for (auto& download : batch) {
        links.submit(std::move(download.openLink));
    }
}

}  // namespace

void storeThenReply(AcceptedDownload download) {
    bool first = false;
    {
        std::lock_guard lock(waiting().mutex);
        first = waiting().downloads.empty();
        waiting().downloads.push_back(std::move(download));
    }
    // Downloads that come while a batch is being stored wait for the next one together.
    if (first) {
        platform::service<platform::WorkQueue>().submit(storeWaitingBatch);
    }
}

}  // namespace nesk::fallback
