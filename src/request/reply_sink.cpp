// SPDX-License-Identifier: MIT
// Replies wrapped in the extension item the context hands back to the extension.
#include "request/reply_sink.hpp"

namespace nesk::request {

void sendReply(Reply reply, const platform::ExtensionContextPtr& context) {
    platform::ExtensionItem item;
    item.userInfo.emplace();
    item.userInfo->emplace(platform::SFExtensionMessageKey, std::move(reply));
    std::vector<platform::ExtensionItem> items;
    items.push_back(std::move(item));
    context->completeRequestReturningItems(std::move(items));
}

void sendErrorReply(const platform::ExtensionContextPtr& context, std::string_view text) {
    sendReply(Reply{{"error", text}}, context);
}

}  // namespace nesk::request
