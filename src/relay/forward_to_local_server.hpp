// SPDX-License-Identifier: MIT
// Relaying one message to the Nesk application's local server.
#pragma once

#include "platform/services/extension_context.hpp"
#include "platform/text/json.hpp"
#include "request/reply_sink.hpp"
#include "request/request_context.hpp"

#include <string>

namespace nesk::relay {

// Sends the message to its action's route and answers from the completion; answers at once
// when the action names no route, the route URL does not parse, or the body cannot be encoded.
void forwardToLocalServer(std::string action, const ExtensionMessage& message,
                          const platform::ExtensionContextPtr& context, request::HandlerPtr handler,
                          request::ReplySinkPtr reply);

}  // namespace nesk::relay
