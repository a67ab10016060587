// SPDX-License-Identifier: MIT
// The host's report on itself, for the extension: answered by the host, never sent to the
// local server. An action name the local server's routes do not use.
#pragma once

#include "platform/text/json.hpp"
#include "request/reply_sink.hpp"

#include <memory>
#include <string_view>

namespace nesk::endpoint {

inline constexpr std::string_view kBridgeInfoAction = "bridgeInfo";

// {"bridge": "nesk-bridge", "version", "schemeHandler": {"registered", "desktopId", "name"},
//  "sandbox": "none" | "flatpak" | "snap", "pendingDownloads": count or null}. It asks the
// desktop and reads the pending list, so it blocks: run it off the event loop.
JsonObject bridgeInfo();

// Answers through the sink from the worker, once the report is made.
void answerBridgeInfo(std::shared_ptr<const request::ReplySink> sink);

}  // namespace nesk::endpoint
