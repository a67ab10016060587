// SPDX-License-Identifier: MIT
// How a queued download's link reaches the Nesk application: the handler of nesk: links, the
// opener, and the desktop portal for sandboxed browsers.
#include "setup/doctor/doctor_links.hpp"

#include "platform/bus/dbus_connection.hpp"
#include "platform/desktop/scheme_handler.hpp"
#include "platform/desktop/scheme_handler_files.hpp"
#include "platform/system/file_system.hpp"
#include "platform/system/xdg_dirs.hpp"
#include "request/deep_link.hpp"
#include "setup/catalog/text.hpp"

#include <chrono>
#include <string>

namespace nesk::setup {
namespace fs = std::filesystem;
namespace {

// Follows a nesk: link from the host to the application and reports on the opener, the registered
// handler and the desktop portal. sandboxedBrowsers comes first, since its answer decides how
// serious a handler the portal cannot see is, and whether the portal is looked at. The checks
// share nothing but the CheckList they add to. Each returns at its first finding, so it adds at
// most one entry, and the order of the tests decides which reason is shown.
constexpr std::string_view kPortalName = "org.freedesktop.portal.Desktop";
// Doctor may start the portal; a portal starting takes a second or two.
constexpr auto kPortalWait = std::chrono::seconds(5);

// Who the sandboxed browsers are, for the messages.
std::string sandboxedWords(const SandboxedBrowsers& sandboxed) {
    // The last branch also takes the case of neither flag set, so callers test any() before they
    // use these words.
    return sandboxed.flatpak && sandboxed.snap ? "a Flatpak or Snap browser"
           : sandboxed.flatpak                 ? "a Flatpak browser"
                                               : "a Snap browser";
}

// update-desktop-database on the applications folder (a cache in a subfolder is read by no
// one); a folder outside the user's data home needs root.
std::string cacheHint(const fs::path& desktopFile) {
    // When no applications folder is found for the file, its own folder stands in, so that the
    // hint still names a folder to run the command on.
    const fs::path folder =
        platform::applicationsFolderOf(desktopFile).value_or(desktopFile.parent_path());
    const auto dataHome = platform::dataHome();
    // With a data home of /home/u/.local/share, only /home/u/.local/share/applications gets the
    // plain command. Every other folder gets the sudo one, and so does every folder when the data
    // home is unknown.
    if (dataHome && folder == *dataHome / "applications") {
        return "run: update-desktop-database " + folder.string();
    }
    return "run as root: sudo update-desktop-database " + folder.string();
}

// Sends one call and waits for its own reply; none means that no reply came. No time limit is
// passed here: the only one is the deadline given when the connection is opened.
std::optional<platform::DBusReply> askBus(platform::DBusConnection& bus,
                                          platform::DBusMethodCall call) {
    return bus.awaitReply(bus.queueCall(call));
}

}  // namespace

SandboxedBrowsers sandboxedBrowsers(const std::optional<UserDirs>& dirs) {
    SandboxedBrowsers found;
    // Without the user's folders nothing can be looked up, so both flags stay false: the portal
    // check is then skipped, and a handler the portal cannot see is only a note.
    if (!dirs) {
        return found;
    }
    for (const auto& entry : browserCatalog()) {
        // The conditional picks the member itself, not a copy of it, so the assignment sets that
        // flag. Whatever is neither native nor Flatpak counts as Snap, and several browsers of one
        // kind just set the same flag again.
        if (entry.packaging != Packaging::native && foundForUser(entry, *dirs)) {
            (entry.packaging == Packaging::flatpak ? found.flatpak : found.snap) = true;
        }
    }
    return found;
}

void checkOpener(CheckList& checks) {
    const std::string role =
        "the host starts the handler of nesk: links itself; xdg-open is "
        "needed only for a handler no desktop file describes";
    // A missing xdg-open is a note and never a problem, because the host can do without it for any
    // handler that has a desktop file.
    if (const auto opener = platform::findOnPath("xdg-open")) {
        checks.add("opener", CheckStatus::ok, "link opener", opener->string() + " (" + role + ")");
        return;
    }
    checks.add("opener", CheckStatus::note, "link opener", "xdg-open is not on PATH (" + role + ")",
               "install xdg-utils");
}

namespace {

// A handler named for the type that cannot start: why, as precisely as the files tell.
void reportUnlaunchable(const platform::SchemeHandler& handler, const std::string& subject,
                        const std::string& type, const std::string& install, CheckList& checks) {
    // Goes from the most exact reason to the least: a program that is missing, then an entry file
    // that cannot be used, then no file at all. The first needs a reinstall; for the other two,
    // registering again may be enough. The entry file is not known to be set in the first branch,
    // hence value_or.
    if (!handler.missingProgram.empty()) {
        checks.add("linkHandler", CheckStatus::problem, subject,
                   excerpt(handler.desktopId, 80) + " (" + handler.entryFile.value_or("").string() +
                       ") takes " + type + ", but its program is not installed: " +
                       excerpt(handler.missingProgram, 200),
                   "reinstall the Nesk application");
    } else if (handler.entryFile) {
        checks.add("linkHandler", CheckStatus::problem, subject,
                   excerpt(handler.desktopId, 80) + " (" + handler.entryFile->string() +
                       ") takes " + type + ", but it is hidden or is no application",
                   install);
    } else {
        checks.add("linkHandler", CheckStatus::problem, subject,
                   "the desktop names " + excerpt(handler.desktopId, 80) + " for " + type +
                       ", but no such desktop file is installed",
                   install);
    }
}

// OpenURI's version, asked of the portal with activation allowed: a portal that is installed
// but not running starts.
platform::DBusMethodCall openUriVersionCall() {
    // Get takes the interface and then the property, both as strings, so the order of the two
    // appends matters. The caller looks only at whether the call succeeded, not at the version
    // that comes back.
    platform::DBusMethodCall version;
    version.destination = std::string(kPortalName);
    version.path = "/org/freedesktop/portal/desktop";
    version.interface = "org.freedesktop.DBus.Properties";
    version.member = "Get";
    version.body.appendString("org.freedesktop.portal.OpenURI");
    version.body.appendString("version");
    return version;
}

}  // namespace

void checkLinkHandler(const SandboxedBrowsers& sandboxed, CheckList& checks) {
    const std::string scheme(request::kNeskScheme);
    const std::string subject = scheme + ": links";
    const std::string type = platform::schemeMimeType(scheme);
    const std::string install =
        "start the Nesk application once, so that it registers itself "
        "for " +
        subject + "; if it is not installed, install it";
    // The host's own lookup: doctor and the host agree on what counts as a handler.
    const auto lookup = platform::lookUpSchemeHandler(scheme);
    // A handler that can start wins; one that cannot is used only when there is no other, so that
    // the report can say why. What is named here lives inside lookup, which therefore has to
    // outlive handler.
    const auto& named = lookup.handler ? lookup.handler : lookup.unlaunchable;
    if (!named) {
        checks.add("linkHandler", CheckStatus::problem, subject,
                   "no application handles " + type +
                       ", so a queued download's link reaches no Nesk application",
                   install);
        return;
    }
    const auto& handler = *named;
    // Everything that cannot start leaves here. The code below dereferences desktopFile without a
    // test, so launchable() must stay false for a handler without one.
    if (!handler.launchable()) {
        reportUnlaunchable(handler, subject, type, install, checks);
        return;
    }
    const std::string which = handler.name + " (" + handler.desktopFile->string() + ")";
    if (handler.inMimeCache) {
        checks.add("linkHandler", CheckStatus::ok, subject, which);
        return;
    }
    // The portal (and gio open) find a handler through mimeinfo.cache or a mimeapps.list
    // default; the host finds it either way.
    if (platform::schemeDefaultNames(scheme, handler.desktopId)) {
        checks.add("linkHandler", CheckStatus::ok, subject,
                   which + ", the default in mimeapps.list");
        return;
    }
    // The same finding is graded by whom it hurts: with a sandboxed browser installed its links
    // fail, which is a problem; with none, the host starts the handler itself and it is only a
    // note.
    if (sandboxed.any()) {
        checks.add("linkHandler", CheckStatus::problem, subject,
                   which +
                       " is started by the host outside a sandbox, but neither "
                       "mimeinfo.cache nor a mimeapps.list default names it, so the desktop "
                       "portal that " +
                       sandboxedWords(sandboxed) +
                       " must use cannot see it: that browser's links never open",
                   cacheHint(*handler.desktopFile));
        return;
    }
    checks.add("linkHandler", CheckStatus::note, subject,
               which +
                   ": the host starts it, but neither mimeinfo.cache nor a mimeapps.list "
                   "default names it, so `gio open` and the desktop portal (which a "
                   "sandboxed browser would use) do not see it",
               cacheHint(*handler.desktopFile));
}

void checkPortal(const SandboxedBrowsers& sandboxed, CheckList& checks) {
    if (!sandboxed.any()) {
        return;  // only a sandboxed browser's links go through the portal
    }
    const std::string subject = "desktop portal";
    const std::string who = sandboxedWords(sandboxed) + "'s links";
    const std::string installPortal =
        "install xdg-desktop-portal and a backend for your desktop (xdg-desktop-portal-gtk, "
        "-gnome or -kde)";
    // The deadline is a fixed point in time on the steady clock, so a change of the system time
    // while doctor waits does not move it.
    auto bus = platform::DBusConnection::open(platform::sessionBusAddresses(),
                                              std::chrono::steady_clock::now() + kPortalWait);
    // A bus gives a connection its unique name in answer to the opening Hello, so a connection
    // without one has not been accepted and cannot be used for calls.
    if (!bus || !bus->uniqueName()) {
        checks.add("portal", CheckStatus::problem, subject,
                   "no session bus answers, so " + who + " cannot reach the desktop portal",
                   "run in your desktop session");
        return;
    }
    // This has to be asked before the version: that call may start the portal, and afterwards the
    // name would have an owner in either case.
    auto hasOwner = platform::busDriverCall("NameHasOwner");
    hasOwner.body.appendString(kPortalName);
    const auto owned = askBus(*bus, hasOwner);
    // No reply, an error or a reply without a boolean all count as not running. At worst that
    // turns the final ok into a note.
    const bool running = owned && owned->boolean.value_or(false);

    const auto answer = askBus(*bus, openUriVersionCall());
    if (!answer) {
        checks.add("portal", CheckStatus::problem, subject,
                   "the desktop portal did not answer within " +
                       std::to_string(kPortalWait.count()) + " s, so " + who + " never open",
                   installPortal);
        return;
    }
    // With these two errors nobody owns the name and the bus could not start an owner. They must
    // be tested before the general error branch, which would blame a missing backend although the
    // portal itself is absent.
    if (answer->isError && (answer->errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                            answer->errorName == "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        checks.add("portal", CheckStatus::problem, subject,
                   std::string(kPortalName) + " is neither running nor activatable, so " + who +
                       " never open",
                   installPortal);
        return;
    }
    // For any other error the name could be reached but the property was not given; the error's
    // name goes into the message, to tell such cases apart.
    if (answer->isError) {
        checks.add("portal", CheckStatus::problem, subject,
                   "the desktop portal has no OpenURI (" + answer->errorName +
                       "): no backend for it is installed, so " + who + " never open",
                   installPortal);
        return;
    }
    // Reached only once OpenURI has answered. For example, NameHasOwner says false, Get then
    // starts the portal and returns a version: links work now, but would not have before doctor
    // ran, hence a note.
    if (!running) {
        checks.add("portal", CheckStatus::note, subject,
                   "OpenURI is there, but the portal was not running (doctor started it): the "
                   "host does not start it, so " +
                       who + " wait for the desktop session to start it");
        return;
    }
    checks.add("portal", CheckStatus::ok, subject, "OpenURI is exported for " + who);
}

}  // namespace nesk::setup
