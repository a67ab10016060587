// SPDX-License-Identifier: MIT
// Downloads the local server could not take are queued and handed to the Nesk application
// through a link instead; each returns true when it has taken the request over: its reply is
// sent from the work queue once the download is queued.
#pragma once

#include "request/request_context.hpp"

namespace nesk::fallback {

// The connection to the local server failed ("download", "sendURL", "grab").
[[nodiscard]] bool fallbackOnConnectionFailure(const request::RequestContext& request);
// The local server answered 503 ("download", "sendURL").
[[nodiscard]] bool fallbackOnServerBusy(const request::RequestContext& request);

}  // namespace nesk::fallback
