// SPDX-License-Identifier: MIT
// Relaying one message to the Nesk application's local server.
#pragma once

#include "endpoint/reply_sink.hpp"
#include "endpoint/safari_web_extension_handler.hpp"
#include "platform/extension_context.hpp"
#include "platform/json.hpp"

#include <string>

namespace nesk::relay {

// Sends the message to its action's route and answers from the completion; answers at once
// when the action names no route, the route URL does not parse, or the body cannot be encoded.
void forwardToLocalServer(std::string action, const ExtensionMessage& message,
                          const platform::ExtensionContextPtr& context,
                          endpoint::HandlerPtr handler, endpoint::ReplySinkPtr reply);

}  // namespace nesk::relay
