// SPDX-License-Identifier: MIT
// Downloads waiting for the stores at the same time are stored together, on the work queue:
// one lock, one read and one rewrite of each store for the whole batch. Each one's reply goes
// out once the batch is stored; the change notification and the links come after the replies,
// on the main queue, so they never hold up an append or a reply.
#pragma once

#include "platform/text/json.hpp"

#include <functional>

namespace nesk::fallback {

struct AcceptedDownload {
    JsonObject payload;              // what the list records
    std::function<void()> reply;     // once it is stored
    std::function<void()> openLink;  // after the reply, on the main queue
};

// Returns at once, from any thread.
void storeThenReply(AcceptedDownload download);

}  // namespace nesk::fallback
