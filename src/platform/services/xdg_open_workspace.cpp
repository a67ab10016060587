// SPDX-License-Identifier: MIT
// The workspace service on a desktop: the link goes to `xdg-open`, which hands it to the
// application registered for its scheme, once the desktop says there is one.
// Keeps the names of the platform the logic was written for (Workspace, openURL): docs/design.md,
// "Names kept from the platform".
#include "platform/services/workspace.hpp"

#include "platform/desktop/opener_launcher.hpp"
#include "platform/desktop/scheme_handler.hpp"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace nesk::platform {
namespace {

// Whether the desktop has a launchable handler for a scheme, asked at most once in a while: a
// burst of links asks once, and an application registered meanwhile is seen soon after.
class HandlerCheck {
  public:
    static constexpr std::chrono::seconds kAnswerKeptFor{10};

    bool handled(std::string_view scheme) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        auto& answer = answers_[std::string(scheme)];
        if (!answer.askedAt || now - *answer.askedAt >= kAnswerKeptFor) {
            const auto lookup = lookUpSchemeHandler(scheme);
            answer.handled = lookup.handler && lookup.handler->launchable();
            answer.askedAt = now;
        }
        return answer.handled;
    }

  private:
    struct Answer {
        bool handled = false;
        std::optional<std::chrono::steady_clock::time_point> askedAt;
    };
    std::mutex mutex_;
    std::map<std::string, Answer, std::less<>> answers_;
};

class XdgOpenWorkspace final : public Workspace {
  public:
    bool openURL(boost::urls::url_view url) override {
        // Only absolute URLs: a relative reference such as "--help" would read as an option.
        if (!url.has_scheme()) {
            return false;
        }
        const std::string target(url.buffer());
        if (!fitsOnCommandLine(target)) {
            openerLog().error("Link not opened: %s bytes are more than a program may be given",
                              std::to_string(target.size()));
            return false;
        }
        // Without a handler xdg-open gives the link to a web browser, or fails unseen; the
        // download is in the pending list already.
        if (!handlers_.handled(url.scheme())) {
            openerLog().error("Link not opened: no application is registered for %s links",
                              url.scheme());
            return false;
        }
        if (const int error = OpenerLauncher::shared().launch("xdg-open", target); error != 0) {
            openerLog().error("Link not opened: xdg-open could not be started: %s",
                              std::strerror(error));
            return false;
        }
        return true;
    }

  private:
    HandlerCheck handlers_;
};

}  // namespace

std::unique_ptr<Workspace> Workspace::makeDesktopWorkspace() {
    return std::make_unique<XdgOpenWorkspace>();
}

Workspace& Workspace::systemDefault() {
    // Never destroyed: a worker may still open a link while the process exits.
    static Workspace* const workspace = new XdgOpenWorkspace;
    return *workspace;
}

}  // namespace nesk::platform
