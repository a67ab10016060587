// SPDX-License-Identifier: MIT
// Doctor's look at how a queued download's link reaches the Nesk application: which
// application takes nesk: links (outside a sandbox the host starts it itself), and, for a
// sandboxed browser, the desktop portal the link must go through.
#pragma once

#include "setup/catalog/browser_catalog.hpp"
#include "setup/doctor/doctor_check.hpp"

#include <optional>

namespace nesk::setup {

// Which sandboxed browsers are installed for this user: their links go through the portal.
struct SandboxedBrowsers {
    bool flatpak = false;
    bool snap = false;
    bool any() const { return flatpak || snap; }
};
SandboxedBrowsers sandboxedBrowsers(const std::optional<UserDirs>& dirs);

// xdg-open is needed only for a handler no desktop file describes.
void checkOpener(CheckList& checks);
// Who takes nesk: links, and whether the portal can see it for a sandboxed browser.
void checkLinkHandler(const SandboxedBrowsers& sandboxed, CheckList& checks);
// For a sandboxed browser: is the portal there, and does it export OpenURI.
void checkPortal(const SandboxedBrowsers& sandboxed, CheckList& checks);

}  // namespace nesk::setup
