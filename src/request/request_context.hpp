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

// Seconds an exchange with the local server may go without progress before the app counts as
// not running.
inline constexpr double kRequestTimeoutSeconds = 2.0;

// What the code carrying a request needs of the handler that took it in: where it logs, the
// local server's address, and how long the server may fall silent. The extension handler is one.
struct RequestHandler {
    RequestHandler(platform::Logger logger, std::string localServerURL,
                   double requestTimeoutSeconds = kRequestTimeoutSeconds)
        : logger(std::move(logger)),
          localServerURL(std::move(localServerURL)),
          requestTimeoutSeconds(requestTimeoutSeconds) {}

    const platform::Logger logger;
    const std::string localServerURL;
    const double requestTimeoutSeconds;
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
