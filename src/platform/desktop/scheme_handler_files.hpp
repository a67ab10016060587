// SPDX-License-Identifier: MIT
// The scheme-handler lookup's second route: the XDG MIME-applications rules over mimeapps.list
// and the desktop files, read from disk, for when the desktop's own query cannot be asked.
#pragma once

#include "platform/desktop/scheme_handler.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nesk::platform {

// The XDG MIME-applications rules over $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, $XDG_DATA_HOME and
// $XDG_DATA_DIRS: the first launchable default of the mimeapps.list files, else the first added
// association, else the first desktop file whose MimeType lists the type (removed
// associations left out).
[[nodiscard]] std::optional<SchemeHandler> schemeHandlerFromDesktopFiles(std::string_view scheme);

// The handler the desktop file of `id` describes for `type`: its name, whether it is
// launchable, whether a mimeinfo.cache lists it.
SchemeHandler describedHandler(const std::string& type, const std::string& id);

}  // namespace nesk::platform
