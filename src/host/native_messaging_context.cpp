// SPDX-License-Identifier: MIT
// The extension context of one native-messaging frame: its message in, its reply out.
// Keeps the names of the platform the logic was written for (ExtensionContext,
// completeRequestReturningItems, openURL): docs/design.md, "Names kept from the platform".
#include "host/native_messaging_context.hpp"

#include "platform/desktop/open_uri_portal.hpp"
#include "platform/desktop/opener_launcher.hpp"
#include "platform/system/xdg_dirs.hpp"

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
    // Outside a sandbox the portal gives nothing xdg-open does not, and xdg-open found the
    // handler the portal missed: the workspace opens the link. The portal would hand a link too
    // long for a command line to the handler on one.
    if (!platform::insideAppSandbox() || !platform::fitsOnCommandLine(url.buffer())) {
        completionHandler(false);
        return;
    }
    switch (platform::openURIWithPortal(url)) {
        case platform::PortalOutcome::opened:
            completionHandler(true);
            return;
        case platform::PortalOutcome::withTheUser:
            // Opening it another way as well could open it twice.
            platform::openerLog().debug("Desktop portal is asking the user how to open the link");
            completionHandler(true);
            return;
        case platform::PortalOutcome::declined:
            platform::openerLog().error("Desktop portal did not open the link");
            completionHandler(false);
            return;
        case platform::PortalOutcome::unreachable:
            completionHandler(false);
            return;
    }
}

}  // namespace nesk::host
