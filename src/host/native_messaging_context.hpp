// SPDX-License-Identifier: MIT
// The extension context of one native-messaging frame.
// Keeps the names of the platform the logic was written for (ExtensionContext,
// completeRequestReturningItems, openURL): docs/design.md, "Names kept from the platform".
#pragma once

#include "platform/services/extension_context.hpp"

#include <functional>
#include <optional>

namespace nesk::host {

class NativeMessagingContext final : public platform::ExtensionContext {
  public:
    using ReplyHandler = std::function<void(JsonValue reply)>;

    // message is absent when the frame held no JSON; onReply gets the reply object.
    NativeMessagingContext(std::optional<JsonValue> message, ReplyHandler onReply);

    const std::vector<platform::InputItem>& inputItems() const override { return inputItems_; }
    void completeRequestReturningItems(std::vector<platform::ExtensionItem> items) override;
    // A browser gives its native host no way to open a link. Inside an application sandbox the
    // desktop portal is the route: true when it opened the link, left it with the user (or
    // behind the link that is), or answered so that no other route may follow (the user
    // cancelled, it failed, it did not answer in time; logged). False, so the workspace is
    // asked, only where the portal cannot be used at all and the sandbox has another way out.
    // Outside a sandbox always false, at once.
    void openURL(const boost::urls::url& url, std::function<void(bool)> completionHandler) override;

  private:
    std::vector<platform::InputItem> inputItems_;
    ReplyHandler onReply_;
};

}  // namespace nesk::host
