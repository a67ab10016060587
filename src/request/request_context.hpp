// SPDX-License-Identifier: MIT
// A request in flight, as the relay and the fallback pass it along.
#pragma once

#include "platform/logs/log.hpp"
#include "platform/services/extension_context.hpp"
#include "platform/text/json.hpp"
#include "request/reply_sink.hpp"

#include <memory>
#include <string>

namespace nesk::request {

// What the code carrying a request needs of the handler that took it in: where it logs, and the
// local server's address. The extension handler is one.
struct RequestHandler {
    RequestHandler(platform::Logger logger, std::string localServerURL)
        : logger(std::move(logger)), localServerURL(std::move(localServerURL)) {}

    const platform::Logger logger;
    const std::string localServerURL;
};

using HandlerPtr = std::shared_ptr<const RequestHandler>;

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

}  // namespace nesk::request
