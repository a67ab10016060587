// SPDX-License-Identifier: MIT
// What the scheme-handler lookup reads from the XDG files when the desktop's own query is not
// asked: the MIME type of a scheme, and a desktop id's handler as its file describes it.
#pragma once

#include "platform/desktop/scheme_handler.hpp"

#include <string>
#include <string_view>

namespace nesk::platform {

// "x-scheme-handler/<scheme>", the scheme in lower case.
std::string schemeMimeType(std::string_view scheme);

// The handler the desktop file of `id` describes for `type`: its name, whether it is
// launchable, whether a mimeinfo.cache lists it.
SchemeHandler describedHandler(const std::string& type, const std::string& id);

}  // namespace nesk::platform
