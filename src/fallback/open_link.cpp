// SPDX-License-Identifier: MIT
// Opening a link through the host, else the workspace, on the main queue.
#include "fallback/open_link.hpp"

#include "platform/services.hpp"
#include "platform/services/main_queue.hpp"
#include "platform/services/workspace.hpp"

#include <utility>

namespace nesk::fallback {

void openLinkOnMainQueue(const boost::urls::url& url, platform::ExtensionContextPtr context) {
    platform::service<platform::MainQueue>().submit(
        [url, context = std::move(context)] { openLink(context, url); });
}

void openLink(platform::ExtensionContextPtr context, const boost::urls::url& url) {
    // Fire and forget: a link not opened is logged where it fails, and its record is stored.
    if (!context) {
        static_cast<void>(platform::service<platform::Workspace>().openURL(url));
        return;
    }
    // The completion holds the URL only: the host may keep it long after the request is over,
    // and it must not keep the context alive with it.
    context->openURL(url, [url](bool opened) {
        if (!opened) {
            static_cast<void>(platform::service<platform::Workspace>().openURL(url));
        }
    });
}

}  // namespace nesk::fallback
