// The extension context of one native-messaging frame: its message in, its reply out.
#include "host/native_messaging_context.hpp"

#include "platform/open_uri_portal.hpp"

namespace nesk::host {

NativeMessagingContext::NativeMessagingContext(std::optional<JsonValue> message,
                                               ReplyHandler onReply)
    : onReply_(std::move(onReply)) {
    platform::ExtensionItem item;
    if (message) {
        item.userInfo.emplace();
        item.userInfo->emplace(platform::SFExtensionMessageKey, std::move(*message));
    }
    inputItems_.emplace_back(std::move(item));
}

void NativeMessagingContext::completeRequestReturningItems(
    std::vector<platform::ExtensionItem> items) {
    JsonValue reply = JsonObject{};
    if (!items.empty() && items.front().userInfo) {
        if (auto* value = items.front().userInfo->if_contains(platform::SFExtensionMessageKey)) {
            reply = std::move(*value);
        }
    }
    onReply_(std::move(reply));
}

void NativeMessagingContext::openURL(const boost::urls::url& url,
                                     std::function<void(bool)> completionHandler) {
    completionHandler(platform::openURIWithPortal(url));
}

}  // namespace nesk::host
