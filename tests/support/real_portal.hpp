// SPDX-License-Identifier: MIT
// The desktop's own portal, not a stand-in: xdg-desktop-portal with its GTK backend and
// permission store, activated on a bus of the test's own, drawing its chooser on an Xvfb display
// of its own, with handlers of nesk: links that record each opening.
#pragma once

#include "support/child_process.hpp"
#include "support/portal_bus.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nesk::test {

// What is missing for the real portal to run here (a program, its bus service file, Xvfb,
// xdotool), or empty when nothing is.
std::string realPortalMissing();

// One opening a handler recorded.
struct HandlerOpening {
    std::string handler;  // the desktop id, without .desktop
    std::string link;
};

class RealDesktopPortal {
  public:
    // `handlers` take nesk: links (desktop ids without .desktop); `defaultHandler`, when given,
    // is the user's default in mimeapps.list. Starts the display, the bus and the portal.
    RealDesktopPortal(const std::vector<std::string>& handlers,
                      const std::optional<std::string>& defaultHandler);
    ~RealDesktopPortal();
    RealDesktopPortal(const RealDesktopPortal&) = delete;
    RealDesktopPortal& operator=(const RealDesktopPortal&) = delete;

    // Empty once the portal runs and serves OpenURI; otherwise what failed.
    const std::string& failure() const { return failure_; }
    const std::string& address() const { return bus_->address(); }

    // The openings recorded once `count` have been, or those recorded when the wait ran out.
    std::vector<HandlerOpening> waitForOpenings(std::size_t count,
                                                std::chrono::seconds limit) const;

    // Waits for the portal's chooser on the display and presses `key` in it, as a user would
    // (Return: the application it has selected; Escape: cancel). False when none showed.
    bool pressInChooser(const std::string& key,
                        std::chrono::seconds limit = std::chrono::seconds(30));
    // Whether a chooser is on the display now.
    bool chooserShown();
    // The application the portal remembers each caller chose for nesk: links, by the caller's
    // app id as the portal knows it ("" for one outside any sandbox).
    std::map<std::string, std::string> rememberedChoices() const;

  private:
    std::optional<std::string> runXdotool(const std::vector<std::string>& args,
                                          std::chrono::seconds limit);
    void stopServices();

    TempDir dir_;
    std::unique_ptr<CapturedChild> display_;
    std::string displayName_;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::string failure_;
};

// Starts the real portal into `portal` with these handlers, or skips the test where it cannot
// run; a fatal failure when it started but does not serve. Callers check IsSkipped().
void startRealPortalOrSkip(std::optional<RealDesktopPortal>& portal,
                           const std::vector<std::string>& handlers,
                           const std::optional<std::string>& defaultHandler);

}  // namespace nesk::test
