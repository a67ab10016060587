// SPDX-License-Identifier: MIT
// The envelope of every reply, and the one-shot sink through which a request is answered.
#pragma once

#include "platform/services/extension_context.hpp"
#include "platform/text/json.hpp"

#include <memory>
#include <string_view>

namespace nesk::request {

// Wraps the reply in one item whose userInfo holds it under SFExtensionMessageKey, and
// completes the request with that item.
void sendReply(Reply reply, const platform::ExtensionContextPtr& context);
void sendErrorReply(const platform::ExtensionContextPtr& context, std::string_view text);

// Holds the request's context, and nothing else; whichever code answers calls it once.
class ReplySink {
  public:
    explicit ReplySink(platform::ExtensionContextPtr context) : context_(std::move(context)) {}
    void operator()(Reply reply) const { sendReply(std::move(reply), context_); }

  private:
    platform::ExtensionContextPtr context_;
};

using ReplySinkPtr = std::shared_ptr<const ReplySink>;

}  // namespace nesk::request
