// SPDX-License-Identifier: MIT
// The workspace service: opens a URL with the application registered for its scheme.
// Keeps the names of the platform the logic was written for (Workspace, openURL): docs/design.md,
// "Names kept from the platform".
#pragma once

#include <boost/url/url_view.hpp>

#include <memory>

namespace nesk::platform {

class Workspace {
  public:
    virtual ~Workspace() = default;
    // Starts the application registered for the scheme and returns; true when it was started.
    // Links that cannot be opened (no application registered, its program missing, longer than
    // a command line takes, a launch that failed) are logged with the cause and answered
    // false. May wait for the launch (D-Bus activation up to 10 s). Callable from any thread.
    [[nodiscard]] virtual bool openURL(boost::urls::url_view url) = 0;

    // The process's own, which keeps what it learns of the desktop for a few seconds.
    static Workspace& systemDefault();
    // A fresh one that has learnt nothing yet, for tests that change the desktop between links.
    static std::unique_ptr<Workspace> makeDesktopWorkspace();
};

}  // namespace nesk::platform
