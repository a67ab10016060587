// SPDX-License-Identifier: MIT
// Which application the desktop opens the links of a URL scheme with: the handler of the MIME
// type `x-scheme-handler/<scheme>`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nesk::platform {

struct SchemeHandler {
    std::string desktopId;  // "nesk.desktop"
    std::string name;       // the entry's Name=, for people; empty when it has none
    // The entry's file, when one of that id is installed and launchable: not hidden, an
    // application, and its program found. None when the desktop names an id it cannot start:
    // an opener handed such a link falls back to a web browser.
    std::optional<std::filesystem::path> desktopFile;
    // The entry's file when one of that id is installed, launchable or not.
    std::optional<std::filesystem::path> entryFile;
    // The program its Exec (or TryExec) names, when it is not installed.
    std::string missingProgram;
    // Whether an applications/mimeinfo.cache lists the id for the type. GIO (and so the desktop
    // portal, `gio open`, GNOME and XFCE) sees a handler only through that cache.
    bool inMimeCache = false;

    [[nodiscard]] bool launchable() const { return desktopFile.has_value(); }
};

enum class SchemeHandlerSource {
    xdgMime,       // `xdg-mime query default`, the desktop's own answer
    desktopFiles,  // mimeapps.list and the desktop files, read by the XDG rules
};

struct SchemeHandlerLookup {
    std::optional<SchemeHandler> handler;  // none: no application is registered
    // Where no launchable handler was found: the first entry that claims the type all the same
    // (its program missing, hidden, no application), to say why.
    std::optional<SchemeHandler> unlaunchable;
    SchemeHandlerSource source = SchemeHandlerSource::xdgMime;
};

// How long `xdg-mime` may take before the files are read instead.
inline constexpr std::chrono::seconds kSchemeHandlerQueryLimit{2};

// Asks `xdg-mime query default x-scheme-handler/<scheme>` (run with an argument vector, bounded
// by `limit`); where it is missing or does not answer in time, reads the files by the same
// rules. An empty answer means no handler, whatever the exit status says.
SchemeHandlerLookup lookUpSchemeHandler(std::string_view scheme,
                                        std::chrono::milliseconds limit = kSchemeHandlerQueryLimit);

// "x-scheme-handler/<scheme>", the scheme in lower case.
std::string schemeMimeType(std::string_view scheme);

}  // namespace nesk::platform
