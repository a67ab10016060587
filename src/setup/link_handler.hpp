// Which application the desktop hands nesk: links to, asked the way xdg-open itself decides
// (xdg-mime), and whether GIO and the desktop portal see it too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nesk::setup {

struct LinkHandler {
    enum class State {
        noLookup,     // xdg-mime is not there to ask
        none,         // the desktop knows no application for the scheme
        missingFile,  // it names a desktop file that is not installed
        notInCache,   // installed, but mimeinfo.cache does not list it (GIO, the portal miss it)
        registered,
    };
    State state = State::none;
    std::string desktopId;  // "nesk.desktop"
    std::optional<std::filesystem::path> desktopFile;
    std::string name;  // its Name=, for people
};

// The handler of x-scheme-handler/<scheme>: `xdg-mime query default` (whose exit status says
// nothing: no handler is an empty answer), then the desktop file in the XDG data folders.
LinkHandler findLinkHandler(const std::string& scheme);

}  // namespace nesk::setup
