// SPDX-License-Identifier: MIT
// Doctor's checks of a Flatpak browser's way to the host: route, wrapper and copy of the host.
#include "setup/doctor/doctor_flatpak.hpp"

#include "platform/system/file_store.hpp"
#include "platform/system/file_system.hpp"
#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/flatpak_app.hpp"
#include "setup/catalog/host_manifest.hpp"
#include "setup/catalog/text.hpp"

namespace nesk::setup {
namespace fs = std::filesystem;

// Tells whether a Flatpak browser can start the host, which it does in one of two ways: a copy of
// the host run inside the sandbox, or a wrapper that starts it outside. checkFlatpakRoute picks
// the way from the manifest's path alone and adds exactly one check, so the first obstacle found
// is the one reported. checkHostCopy and wrappedTarget look at the files behind each way and add
// no checks themselves: they append to lists the caller owns, and their return value says what can
// be done next.
void checkFlatpakRoute(const BrowserEntry& entry, const std::string& subject,
                       const JsonObject& manifest, const UserDirs& dirs, CheckList& checks) {
    const std::string id = "flatpak:" + entry.id;
    const std::string app(entry.appId);
    const auto permissions = flatpakPermissions(entry.appId, dirs);
    const auto* path = manifest.if_contains("path");
    // Only the exact path of the copy counts as the inside route; a missing "path", or one that is
    // no string, falls to the wrapper route. Paths are compared as written, so a symlink to the
    // copy does not match.
    const bool inside =
        path && path->is_string() &&
        fs::path(std::string(path->as_string())) == sandboxHostCopy(entry.appId, dirs);
    if (!inside) {
        const std::string route =
            "route: a wrapper in the sandbox starts the host outside it with flatpak-spawn "
            "--host; " +
            app;
        if (permissions.mayTalkToFlatpak) {
            checks.add(id, CheckStatus::ok, subject,
                       route +
                           " may talk to org.freedesktop.Flatpak, which that needs (and which "
                           "lets it run any command outside its sandbox)");
        } else {
            checks.add(id, CheckStatus::problem, subject,
                       route +
                           " may not talk to org.freedesktop.Flatpak, so the wrapper cannot "
                           "start the host",
                       "run: " + flatpakSpawnOverrideCommand(entry.appId));
        }
        return;
    }
    const std::string route = "route: the host runs inside the sandbox; " + app;
    // An app that lacks both the network and the folder is told of the network only; the folder
    // shows up on the next run. An app not found installed is not blamed for the network, but the
    // folder is still tested.
    if (permissions.installed && !permissions.network) {
        checks.add(id, CheckStatus::problem, subject,
                   route + " has no network, so the host cannot reach the Nesk application",
                   "run: flatpak override --user --share=network " + app + " (or " + ourCommand() +
                       " install again, which then uses a wrapper)");
    } else if (!permissions.seesContainer) {
        checks.add(
            id, CheckStatus::problem, subject,
            route + " cannot see " + containerFolderForOverride() +
                ", so a download it cannot send is lost",
            "run: " + containerOverrideCommand(entry.appId) + " (it allows that folder only)");
    } else {
        checks.add(id, CheckStatus::ok, subject,
                   route + " sees " + containerFolderForOverride() +
                       " and has the network; it needs nothing more");
    }
}

bool checkHostCopy(const fs::path& copy, const std::optional<fs::path>& binary,
                   Findings& findings) {
    std::error_code ec;
    const auto copied = platform::readWholeFile(copy, ec);
    if (!copied) {
        findings.issues.push_back("its copy of the host " + copy.string() + " cannot be read (" +
                                  ec.message() + ")");
        return true;
    }
    if (!platform::isExecutableFile(copy)) {
        findings.issues.push_back("its copy of the host " + copy.string() + " is not executable");
        return true;
    }
    // With no known binary, or one that cannot be read, there is nothing to compare with and the
    // copy passes. Otherwise the whole contents are compared, so any differing byte counts.
    const auto ours = binary ? platform::readWholeFile(*binary, ec) : std::nullopt;
    if (ours && *ours != *copied) {
        // A remark and not an issue, since another build can still run; the result is true all the
        // same, so that the manifest is put up for renewal.
        findings.remarks.push_back("its copy " + copy.string() + " is another " + ourCommand() +
                                   " than this one");
        return true;
    }
    return false;
}

std::optional<fs::path> wrappedTarget(const fs::path& dir, const fs::path& named,
                                      std::vector<std::string>& issues) {
    const fs::path wrapper = dir / wrapperFileName();
    // The first test accepts another spelling of the same file. The second accepts the expected
    // path whatever is on disk, so a missing wrapper is reported below as unreadable and not as a
    // wrong path.
    if (!setup::isSameFile(named, wrapper) && named != wrapper) {
        issues.push_back("its path " + named.string() +
                         " is not the wrapper a Flatpak browser needs to start the host");
        return std::nullopt;
    }
    std::error_code ec;
    const auto script = platform::readWholeFile(wrapper, ec);
    if (!script) {
        issues.push_back("its wrapper " + wrapper.string() + " cannot be read (" + ec.message() +
                         ")");
        return std::nullopt;
    }
    auto target = wrapperTarget(*script);
    if (!target) {
        issues.push_back("its wrapper " + wrapper.string() + " is not ours");
    } else if (!platform::isExecutableFile(wrapper)) {
        issues.push_back("its wrapper " + wrapper.string() + " is not executable");
    }
    // A wrapper that is ours but not executable still yields its target, along with the issue;
    // none here means that the script was not recognised.
    return target;
}

}  // namespace nesk::setup
