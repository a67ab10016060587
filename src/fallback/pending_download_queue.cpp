#include "fallback/pending_download_queue.hpp"

namespace nesk::fallback {

bool queuePendingDownload(const JsonObject&) {
    return false;
}

}  // namespace nesk::fallback
