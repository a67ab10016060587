// SPDX-License-Identifier: MIT
// The workspace service on a desktop: the link goes to the application registered for its
// scheme, started by its desktop entry.
// Keeps the names of the platform the logic was written for (Workspace, openURL): docs/design.md,
// "Names kept from the platform".
#include "platform/services/workspace.hpp"

#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/desktop_entry_launch.hpp"
#include "platform/desktop/opener_launcher.hpp"
#include "platform/desktop/scheme_handler.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace nesk::platform {
namespace {

// The desktop's handler for a scheme, asked at most once in a while: a burst of links asks
// once, and an application registered meanwhile is seen soon after.
class HandlerCheck {
  public:
    static constexpr std::chrono::seconds kAnswerKeptFor{10};

    SchemeHandlerLookup lookUp(std::string_view scheme) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        auto& answer = answers_[std::string(scheme)];
        // An answer whose desktop file has gone since (the application removed) is stale.
        std::error_code error;
        const bool fileGone = answer.lookup.handler && answer.lookup.handler->desktopFile &&
                              !std::filesystem::exists(*answer.lookup.handler->desktopFile, error);
        if (!answer.askedAt || now - *answer.askedAt >= kAnswerKeptFor || fileGone) {
            answer.lookup = lookUpSchemeHandler(scheme);
            answer.askedAt = now;
        }
        return answer.lookup;
    }

  private:
    struct Answer {
        SchemeHandlerLookup lookup;
        std::optional<std::chrono::steady_clock::time_point> askedAt;
    };
    std::mutex mutex_;
    std::map<std::string, Answer, std::less<>> answers_;
};

// Why no handler could be started, from what the lookup found; none when nothing names one.
std::optional<std::string> noHandlerCause(const SchemeHandlerLookup& lookup,
                                          std::string_view scheme) {
    const auto& named = lookup.handler ? lookup.handler : lookup.unlaunchable;
    if (!named || named->launchable()) {
        return std::nullopt;
    }
    if (!named->missingProgram.empty()) {
        return "the program of " + named->desktopId + ", the handler of " + std::string(scheme) +
               " links, is not installed: " + named->missingProgram;
    }
    if (named->entryFile) {
        return named->desktopId + ", the handler of " + std::string(scheme) +
               " links, is hidden or no application";
    }
    return "the desktop names " + named->desktopId + " for " + std::string(scheme) +
           " links, but no such desktop file is installed";
}

// The handler's desktop entry is started by the host itself (desktop_entry_launch.hpp), the
// same on every desktop: GNOME's `gio open` sees a handler only through mimeinfo.cache,
// xdg-open on KDE runs nothing without kde-open5 or with Plasma 6's session variables yet
// exits 0, and neither tells whether anything started. xdg-open is kept for one case: the
// desktop's own query names a handler whose desktop file is nowhere in the XDG folders, which
// only the desktop's own opener can then find.
class DesktopWorkspace final : public Workspace {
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
        // Without a handler an opener gives the link to a web browser, or fails unseen; the
        // download is in the pending list already.
        const auto lookup = handlers_.lookUp(url.scheme());
        if (!lookup.handler || !lookup.handler->launchable()) {
            if (lookup.handler && !lookup.handler->entryFile && lookup.handler->missingProgram.empty()) {
                return openWithXdgOpen(target);
            }
            if (const auto cause = noHandlerCause(lookup, url.scheme())) {
                openerLog().error("Link not opened: " + *cause);
            } else {
                openerLog().error("Link not opened: no application is registered for %s links",
                                  url.scheme());
            }
            return false;
        }
        const auto entry = readDesktopEntry(*lookup.handler->desktopFile, lookup.handler->desktopId);
        if (!entry) {
            openerLog().error("Link not opened: the desktop file of " +
                              lookup.handler->desktopId + " cannot be read");
            return false;
        }
        const auto launch = launchDesktopEntry(*entry, target);
        if (!launch.launched) {
            openerLog().error("Link not opened: " + entry->id + " was not started by " +
                              launch.route + ": " + launch.failure);
            return false;
        }
        openerLog().debug("Link handed to " + entry->id + " by " + launch.route);
        return true;
    }

  private:
    static bool openWithXdgOpen(const std::string& target) {
        auto& launcher = OpenerLauncher::shared();
        if (const int error = launcher.launch("xdg-open", target); error == EAGAIN) {
            openerLog().error("Link not opened: " + std::to_string(launcher.bounds().maxRunning) +
                              " openers are still running (the download stays in the pending "
                              "list)");
            return false;
        } else if (error != 0) {
            openerLog().error("Link not opened: xdg-open could not be started: %s",
                              std::strerror(error));
            return false;
        }
        return true;
    }

    HandlerCheck handlers_;
};

}  // namespace

std::unique_ptr<Workspace> Workspace::makeDesktopWorkspace() {
    return std::make_unique<DesktopWorkspace>();
}

Workspace& Workspace::systemDefault() {
    // Never destroyed: a worker may still open a link while the process exits.
    static Workspace* const workspace = new DesktopWorkspace;
    return *workspace;
}

}  // namespace nesk::platform
