// SPDX-License-Identifier: MIT
// The host-local "bridgeInfo" action: what an extension cannot learn from a queued reply.
#include "endpoint/bridge_info.hpp"

#include "build_settings.hpp"
#include "build_version.hpp"
#include "fallback/pending_download_queue.hpp"
#include "platform/desktop/scheme_handler.hpp"
#include "platform/services.hpp"
#include "platform/services/work_queue.hpp"
#include "platform/system/xdg_dirs.hpp"
#include "request/deep_link.hpp"

namespace nesk::endpoint {
namespace {

// Whether a queued link reaches anyone: the same test the opener makes before handing a link
// to xdg-open.
JsonObject schemeHandler() {
    const auto lookup = platform::lookUpSchemeHandler(request::kNeskScheme);
    JsonObject handler{{"registered", lookup.handler && lookup.handler->launchable()}};
    if (lookup.handler) {
        handler["desktopId"] = lookup.handler->desktopId;
        handler["name"] = lookup.handler->name;
    }
    return handler;
}

std::string_view sandbox() {
    if (!platform::insideAppSandbox()) {
        return "none";
    }
    return platform::insideFlatpakSandbox() ? "flatpak" : "snap";
}

// How many downloads wait in the defaults suite's list; null when it cannot be read.
JsonValue pendingDownloads() {
    const auto container = fallback::appGroupContainerURL();
    const auto defaults = container ? fallback::sharedDefaults(*container) : nullptr;
    if (!defaults) {
        return nullptr;
    }
    const auto list = defaults->arrayForKey(fallback::kPendingDownloadsKey);
    return static_cast<std::int64_t>(list ? list->size() : 0);
}

}  // namespace

JsonObject bridgeInfo() {
    return JsonObject{
        {"bridge", settings::kProgramName},       {"version", settings::kVersion},
        {"schemeHandler", schemeHandler()},       {"sandbox", sandbox()},
        {"pendingDownloads", pendingDownloads()},
    };
}

void answerBridgeInfo(std::shared_ptr<const request::ReplySink> sink) {
    platform::service<platform::WorkQueue>().submit(
        [sink = std::move(sink)] { (*sink)(bridgeInfo()); });
}

}  // namespace nesk::endpoint
