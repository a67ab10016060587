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
    // Outside a sandbox the workspace launches the handler itself. The portal would hand a link
    // too long for a command line to the handler on one.
    if (!platform::insideAppSandbox() || !platform::fitsOnCommandLine(url.buffer())) {
        completionHandler(false);
        return;
    }
    const auto outcome = platform::openURIWithPortal(url);
    switch (outcome) {
        case platform::PortalOutcome::opened:
            platform::openerLog().debug("Desktop portal opened the link");
            completionHandler(true);
            return;
        case platform::PortalOutcome::withTheUser:
            platform::openerLog().debug("Desktop portal is asking the user how to open the link");
            completionHandler(true);
            return;
        case platform::PortalOutcome::waitsBehindAChooser:
            platform::openerLog().debug(
                "Link waits behind the one the desktop portal is asking the user about");
            completionHandler(true);
            return;
        // The portal has answered, or may still: a second route would ask the user again, or
        // open the link twice. A cancel is the user's last word.
        case platform::PortalOutcome::cancelled:
        case platform::PortalOutcome::failed:
        case platform::PortalOutcome::noAnswer:
            platform::openerLog().error("Link not opened: " +
                                        std::string(platform::portalOutcomeCause(outcome)));
            completionHandler(true);
            return;
        case platform::PortalOutcome::noSessionBus:
        case platform::PortalOutcome::notRunning:
        case platform::PortalOutcome::noOpenURI:
        case platform::PortalOutcome::refused:
            // A Flatpak sandbox has no other way out: its xdg-open is the portal again and it
            // sees no handler. A Snap's xdg-open asks snapd instead.
            if (platform::insideFlatpakSandbox()) {
                platform::openerLog().error("Link not opened: " +
                                            std::string(platform::portalOutcomeCause(outcome)));
                completionHandler(true);
                return;
            }
            platform::openerLog().debug("Desktop portal not usable (" +
                                        std::string(platform::portalOutcomeCause(outcome)) +
                                        "): the link goes to xdg-open");
            completionHandler(false);
            return;
    }
}

}  // namespace nesk::host
