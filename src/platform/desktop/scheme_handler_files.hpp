// SPDX-License-Identifier: MIT
// The scheme-handler lookup's second route: the XDG MIME-applications rules over mimeapps.list
// and the desktop files, read from disk, for when the desktop's own query cannot be asked.
#pragma once

#include "platform/desktop/scheme_handler.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nesk::platform {

// The XDG MIME-applications rules over $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, $XDG_DATA_HOME and
// $XDG_DATA_DIRS: the first launchable default of the mimeapps.list files, else the first added
// association, else the first desktop file whose MimeType lists the type (removed
// associations left out).
[[nodiscard]] std::optional<SchemeHandler> schemeHandlerFromDesktopFiles(std::string_view scheme);

// The first entry the same rules would consider, launchable or not.
[[nodiscard]] std::optional<SchemeHandler> schemeHandlerCandidate(std::string_view scheme);
// Whether a mimeapps.list names `id` the default for the scheme's type.
[[nodiscard]] bool schemeDefaultNames(std::string_view scheme, const std::string& id);
// The applications folder of the XDG search path that `file` lies in (the folder
// update-desktop-database is run on), however deep below it.
[[nodiscard]] std::optional<std::filesystem::path> applicationsFolderOf(
    const std::filesystem::path& file);

// The handler the desktop file of `id` describes for `type`: its name, whether it is
// launchable, whether a mimeinfo.cache lists it.
SchemeHandler describedHandler(const std::string& type, const std::string& id);

}  // namespace nesk::platform
