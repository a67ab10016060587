#pragma once

#include "platform/json.hpp"

namespace nesk::fallback {

bool queuePendingDownload(const JsonObject& payload);

}  // namespace nesk::fallback
