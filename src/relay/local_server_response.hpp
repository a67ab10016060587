// SPDX-License-Identifier: MIT
// Turning the local server's answer into the request's reply.
#pragma once

#include "platform/net/http_client.hpp"
#include "request/request_context.hpp"

#include <optional>
#include <string>

namespace nesk::relay {

// Turns what the local server sent back (or the failure to reach it) into the request's one
// reply; download actions may be answered by the download fallback instead.
void handleLocalServerResponse(std::optional<std::string> body,
                               std::optional<platform::HttpResponse> response,
                               std::optional<platform::TransportError> error,
                               const request::RequestContextPtr& requestContext);

}  // namespace nesk::relay
