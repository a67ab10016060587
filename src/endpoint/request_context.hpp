// SPDX-License-Identifier: MIT
// A request in flight, as the relay and the fallback pass it along.
#pragma once

#include "endpoint/reply_sink.hpp"
#include "endpoint/safari_web_extension_handler.hpp"
#include "platform/extension_context.hpp"
#include "platform/json.hpp"

#include <memory>
#include <string>

namespace nesk::endpoint {

// What a request in flight carries to its completion; it keeps the handler, the context and
// the sink alive until the completion has run.
struct RequestContext {
    HandlerPtr handler;
    std::string action;
    ExtensionMessage payload;  // the message as received, "action" included
    platform::ExtensionContextPtr context;
    ReplySinkPtr reply;
};

using RequestContextPtr = std::shared_ptr<const RequestContext>;

}  // namespace nesk::endpoint
