// SPDX-License-Identifier: MIT
// Doctor's look at each browser found: our manifest there, what it allows and starts, and for
// sandboxed packagings whether the host can be reached from inside.
#include "setup/doctor_areas.hpp"

#include "platform/file_store.hpp"
#include "platform/file_system.hpp"
#include "platform/json.hpp"
#include "setup/browser_catalog.hpp"
#include "setup/flatpak_app.hpp"
#include "setup/host_manifest.hpp"
#include "setup/probes.hpp"
#include "setup/text.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

// The install that points every manifest found pointing elsewhere at this binary again: the
// browsers it is for and the extensions their manifests allowed.
struct Repair {
    std::vector<std::string> where;  // "--browser firefox", "--manifest-dir DIR --family F"
    std::set<std::string> ids;

    bool empty() const { return where.empty(); }
    std::string command(const fs::path& binary, bool system) const {
        std::string text = (system ? "sudo " : "") + shellWord(binary.string()) + " install";
        text += system ? " --system" : "";
        for (const auto& item : where) {
            text.append(" ").append(item);
        }
        for (const auto& id : ids) {
            text.append(" --extension-id ").append(shellWord(id));
        }
        return text;
    }
};

// The manifest's list of the extensions it allows; none when it has no such list.
const JsonArray* allowedList(BrowserFamily family, const JsonObject& manifest) {
    const auto* list = manifest.if_contains(allowedListKey(family));
    return list && list->is_array() ? &list->as_array() : nullptr;
}

// The bare extension id (what install takes) an entry of an allowed list names; none for an
// entry of no known form.
std::optional<std::string> allowedId(BrowserFamily family, std::string_view entry) {
    if (family == BrowserFamily::chromium) {
        if (const auto bare = idOfChromiumOrigin(entry)) {
            return std::string(*bare);
        }
        return std::nullopt;
    }
    if (classifyExtensionId(entry) == ExtensionIdKind::firefox) {
        return std::string(entry);
    }
    return std::nullopt;
}

// What a browser's checks are filed under and the install that mends its manifest.
struct BrowserLabels {
    std::string id;         // "manifest:" and the browser's id
    std::string subject;    // its display name
    std::string reinstall;  // "run: nesk-bridge install --browser ..."
};

// What is wrong with a manifest of ours (a problem), and what is odd but works (a note).
struct Findings {
    std::vector<std::string> issues;
    std::vector<std::string> remarks;
};

class BrowserChecks {
  public:
    BrowserChecks(const HostBinary& host, const std::optional<UserDirs>& dirs, CheckList& checks)
        : binary_(host.binary),
          hostPath_(host.hostPath),
          custom_(host.custom),
          dirs_(dirs),
          checks_(checks) {}

    void checkBrowsers() {
        if (!dirs_) {
            checks_.add("browsers", CheckStatus::problem, "browsers",
                        "no home directory (HOME is unset or not absolute)",
                        "run it with HOME set");
            return;
        }
        bool any = false;
        for (const auto& entry : browserCatalog()) {
            if (foundForUser(entry, *dirs_)) {
                any = true;
                checkBrowser(entry);
            }
        }
        if (custom_) {
            any = true;
            checkBrowser(*custom_);
        }
        reportRepair();
        if (!any) {
            checks_.add("browsers", CheckStatus::note, "browsers",
                        "no supported browser found under " + dirs_->home.string(),
                        "start your browser once, or run: nesk-bridge install --browser NAME");
        }
    }

  private:
    // How install names this browser.
    static std::string installArguments(const BrowserEntry& entry) {
        if (entry.base == Base::absolute) {
            return "--manifest-dir " + shellWord(entry.manifestDir) + " --family " +
                   (entry.family == BrowserFamily::chromium ? "chromium" : "firefox");
        }
        return "--browser " + std::string(entry.id);
    }

    void reportRepair() {
        if (userRepair_.empty() && systemRepair_.empty()) {
            return;
        }
        const fs::path binary = hostPath_.value_or("nesk-bridge");
        std::string hint = "to point every one of them at this binary, run: ";
        if (!userRepair_.empty()) {
            hint += userRepair_.command(binary, false);
        }
        if (!systemRepair_.empty()) {
            hint += (userRepair_.empty() ? "" : "; and for the system-wide ones: ") +
                    systemRepair_.command(binary, true);
        }
        const std::size_t count = userRepair_.where.size() + systemRepair_.where.size();
        checks_.add("repair", CheckStatus::note, "manifests",
                    plural(count, "manifest points", "manifests point") +
                        " at another binary than this one, or at one that moved",
                    hint);
    }

    // The manifest at `path` should name this binary again.
    void needsRepair(const BrowserEntry& entry, const fs::path& path, const JsonObject& manifest) {
        const bool system = entry.base != Base::absolute && dirs_ &&
                            !path.string().starts_with(userManifestDir(entry, *dirs_).string());
        Repair& repair = system ? systemRepair_ : userRepair_;
        repair.where.push_back(installArguments(entry));
        const auto* list = allowedList(entry.family, manifest);
        if (list == nullptr) {
            return;
        }
        for (const auto& item : *list) {
            if (!item.is_string()) {
                continue;
            }
            if (auto id = allowedId(entry.family, item.as_string())) {
                repair.ids.insert(std::move(*id));
            }
        }
    }

    void checkBrowser(const BrowserEntry& entry) {
        const BrowserLabels labels{
            .id = "manifest:" + std::string(entry.id),
            .subject = std::string(entry.displayName),
            .reinstall = "run: nesk-bridge install " + installArguments(entry)};
        if (entry.access == HostAccess::none) {
            checks_.add(labels.id, CheckStatus::problem, labels.subject,
                        "a strictly confined Snap cannot start a native host at all",
                        "use a .deb or Flatpak build of it, then run: nesk-bridge install");
            return;
        }
        const fs::path dir = userManifestDir(entry, *dirs_);
        checkFolderIsWritable(entry, labels.subject, dir);
        const auto found = findManifest(entry, dir);
        if (found.existing.state != ExistingManifest::State::ours) {
            reportNotOurs(labels, found);
            return;
        }
        checkOurManifest(entry, labels, dir, found.path, *found.existing.object);
        if (entry.packaging == Packaging::flatpak) {
            checkFlatpakRoute(entry, labels.subject, *found.existing.object);
        } else if (entry.access == HostAccess::portal) {
            checks_.add("portal:" + std::string(entry.id), CheckStatus::note, labels.subject,
                        "route: the desktop's WebExtensions portal (Ubuntu's desktop portal "
                        "has it), which starts the host from ~/.mozilla",
                        "if the extension cannot reach it, set "
                        "widget.use-xdg-desktop-portal.native-messaging to 1 in about:config");
        }
    }

    struct FoundManifest {
        fs::path path;
        ExistingManifest existing;
    };

    // The manifest the browser reads: the user's, or else the first system-wide one. Where
    // there is none, the user's place, missing.
    static FoundManifest findManifest(const BrowserEntry& entry, const fs::path& userDir) {
        const fs::path path = userDir / manifestFileName();
        auto existing = inspectManifest(path);
        if (existing.state != ExistingManifest::State::missing) {
            return {path, std::move(existing)};
        }
        for (const auto& systemDir : systemManifestDirs(entry, "/")) {
            auto systemWide = inspectManifest(systemDir / manifestFileName());
            if (systemWide.state != ExistingManifest::State::missing) {
                return {systemDir / manifestFileName(), std::move(systemWide)};
            }
        }
        return {path, std::move(existing)};
    }

    // A manifest missing, unreadable, not JSON or someone else's: the browser finds no host.
    void reportNotOurs(const BrowserLabels& labels, const FoundManifest& found) {
        const std::string where = found.path.string();
        const auto problem = [&](std::string detail, std::string hint) {
            checks_.add(labels.id, CheckStatus::problem, labels.subject, std::move(detail),
                        std::move(hint));
        };
        switch (found.existing.state) {
            case ExistingManifest::State::missing:
                problem("no manifest at " + where, labels.reinstall);
                return;
            case ExistingManifest::State::unreadable:
                problem(where + " cannot be read (" + found.existing.detail + ")",
                        "make it readable (chmod 644 " + where + ")");
                return;
            case ExistingManifest::State::invalid:
                problem(where + " is not valid JSON, so the browser ignores it",
                        "remove it, then " + labels.reinstall);
                return;
            case ExistingManifest::State::foreign:
                problem(where + " is not our manifest (" + found.existing.detail +
                            "), so the browser finds no host by our name",
                        "move it away, then " + labels.reinstall);
                return;
            case ExistingManifest::State::ours:
                return;
        }
    }

    bool startsHostCopy(const BrowserEntry& entry, const fs::path& named) const {
        return entry.packaging == Packaging::flatpak && dirs_ &&
               named == sandboxHostCopy(entry.appId, *dirs_);
    }

    // Which way the manifest takes into the sandbox, and whether the app lets it through.
    void checkFlatpakRoute(const BrowserEntry& entry, const std::string& subject,
                           const JsonObject& manifest) {
        const std::string id = "flatpak:" + entry.id;
        const std::string app(entry.appId);
        const auto permissions = flatpakPermissions(entry.appId, *dirs_);
        const auto* path = manifest.if_contains("path");
        const bool inside =
            path && path->is_string() && startsHostCopy(entry, std::string(path->as_string()));
        if (!inside) {
            const std::string route =
                "route: a wrapper in the sandbox starts the host outside it with flatpak-spawn "
                "--host; " +
                app;
            if (permissions.mayTalkToFlatpak) {
                checks_.add(id, CheckStatus::ok, subject,
                            route +
                                " may talk to org.freedesktop.Flatpak, which that needs (and which "
                                "lets it run any command outside its sandbox)");
            } else {
                checks_.add(id, CheckStatus::problem, subject,
                            route +
                                " may not talk to org.freedesktop.Flatpak, so the wrapper cannot "
                                "start the host",
                            "run: " + hostSpawnOverrideCommand(entry.appId));
            }
            return;
        }
        const std::string route = "route: the host runs inside the sandbox; " + app;
        if (permissions.installed && !permissions.network) {
            checks_.add(id, CheckStatus::problem, subject,
                        route + " has no network, so the host cannot reach the Nesk application",
                        "run: flatpak override --user --share=network " + app +
                            " (or nesk-bridge install again, which then uses a wrapper)");
        } else if (!permissions.seesContainer) {
            checks_.add(
                id, CheckStatus::problem, subject,
                route + " cannot see " + containerFolderForOverride() +
                    ", so a download it cannot send is lost",
                "run: " + containerOverrideCommand(entry.appId) + " (it allows that folder only)");
        } else {
            checks_.add(id, CheckStatus::ok, subject,
                        route + " sees " + containerFolderForOverride() +
                            " and has the network; it needs nothing more");
        }
    }

    // A manifest folder this user cannot write (made by root through sudo, say) fails install
    // and uninstall, ours and every other program's that keeps its manifests there. Where it
    // is still missing, the folder it would be made in counts.
    void checkFolderIsWritable(const BrowserEntry& entry, const std::string& subject,
                               const fs::path& dir) {
        fs::path folder = dir;
        std::error_code error;
        while (!fs::exists(folder, error) && folder.has_relative_path()) {
            folder = folder.parent_path();
        }
        if (platform::mayAccess(folder, platform::Access::write | platform::Access::execute)) {
            return;
        }
        checks_.add(
            "folder:" + std::string(entry.id), CheckStatus::problem, subject,
            folder.string() +
                " cannot be written by you, so installing or removing manifests there "
                "fails",
            "make it yours again: sudo chown -R \"$(id -un)\" " + shellWord(folder.string()));
    }

    void checkOurManifest(const BrowserEntry& entry, const BrowserLabels& labels,
                          const fs::path& dir, const fs::path& path, const JsonObject& manifest) {
        Findings findings;
        const auto* type = manifest.if_contains("type");
        if (type == nullptr || !type->is_string() || type->as_string() != "stdio") {
            findings.issues.emplace_back("its type is not \"stdio\"");
        }
        const std::size_t allowed = checkAllowedList(entry.family, manifest, findings.issues);
        const auto target = checkPath(entry, dir, path, manifest, findings);
        if (target) {
            checkTarget(entry, *target, path, manifest, findings);
        }
        report(labels, path, allowed, target, findings);
    }

    // How many extensions the manifest allows; an entry of no known form is an issue.
    static std::size_t checkAllowedList(BrowserFamily family, const JsonObject& manifest,
                                        std::vector<std::string>& issues) {
        std::size_t allowed = 0;
        const bool chromium = family == BrowserFamily::chromium;
        const std::string allowedKey(allowedListKey(family));
        if (const auto* list = allowedList(family, manifest)) {
            for (const auto& item : *list) {
                if (item.is_string() && allowedId(family, item.as_string())) {
                    ++allowed;
                } else {
                    issues.push_back(
                        std::string(allowedKey) + " has an entry that is not " +
                        (chromium ? "chrome-extension://ID/" : "a Firefox extension id") + ": " +
                        excerpt(platform::writeJson(item).value_or("?"), 60));
                }
            }
        }
        if (allowed == 0) {
            issues.push_back(std::string("it allows no extension (") + allowedKey +
                             " is missing or empty)");
        }
        return allowed;
    }

    // The binary the manifest's path starts here, to be looked at next: the path itself, or
    // what a Flatpak's wrapper starts. None when there is no such binary to look at: the path
    // is missing or wrong, or it is the copy the sandbox runs, which is checked here as a copy.
    std::optional<fs::path> checkPath(const BrowserEntry& entry, const fs::path& dir,
                                      const fs::path& path, const JsonObject& manifest,
                                      Findings& findings) {
        const auto* pathValue = manifest.if_contains("path");
        if (pathValue == nullptr || !pathValue->is_string()) {
            findings.issues.emplace_back("it has no path");
            return std::nullopt;
        }
        const fs::path named(std::string(pathValue->as_string()));
        if (!named.is_absolute()) {
            findings.issues.push_back("its path " + named.string() + " is not absolute");
            return std::nullopt;
        }
        if (startsHostCopy(entry, named)) {
            checkHostCopy(entry, named, path, manifest, findings);
            return std::nullopt;
        }
        if (entry.packaging == Packaging::flatpak) {
            return wrappedTarget(dir, named, findings.issues);
        }
        return named;
    }

    // One check for the manifest: its issues, or what it allows and starts and any remarks.
    void report(const BrowserLabels& labels, const fs::path& path, std::size_t allowed,
                const std::optional<fs::path>& target, const Findings& findings) {
        if (!findings.issues.empty()) {
            std::string detail = path.string() + ": ";
            for (std::size_t i = 0; i < findings.issues.size(); ++i) {
                detail.append(i == 0 ? "" : "; ").append(findings.issues[i]);
            }
            checks_.add(labels.id, CheckStatus::problem, labels.subject, detail, labels.reinstall);
            return;
        }
        const auto& remarks = findings.remarks;
        const std::string started = target ? target->string() : "its copy of this binary";
        std::string detail = path.string() + " allows " +
                             plural(allowed, "extension", "extensions") + " and starts " +
                             (remarks.empty() && target ? "this binary" : started);
        for (const auto& remark : remarks) {
            detail.append("; ").append(remark);
        }
        checks_.add(labels.id, remarks.empty() ? CheckStatus::ok : CheckStatus::note,
                    labels.subject, detail,
                    remarks.empty() ? "" : "if you mean this binary, " + labels.reinstall);
    }

    // The copy in the sandbox is run there, never here: it is right when it is this binary's.
    void checkHostCopy(const BrowserEntry& entry, const fs::path& copy,
                       const fs::path& manifestPath, const JsonObject& manifest,
                       Findings& findings) {
        std::error_code ec;
        const auto copied = platform::readWholeFile(copy, ec);
        if (!copied) {
            findings.issues.push_back("its copy of the host " + copy.string() +
                                      " cannot be read (" + ec.message() + ")");
            needsRepair(entry, manifestPath, manifest);
            return;
        }
        if (!platform::isExecutableFile(copy)) {
            findings.issues.push_back("its copy of the host " + copy.string() +
                                      " is not executable");
            needsRepair(entry, manifestPath, manifest);
            return;
        }
        const auto ours = binary_ ? platform::readWholeFile(*binary_, ec) : std::nullopt;
        if (ours && *ours != *copied) {
            findings.remarks.push_back("its copy " + copy.string() +
                                       " is another nesk-bridge than this one");
            needsRepair(entry, manifestPath, manifest);
        }
    }

    std::optional<fs::path> wrappedTarget(const fs::path& dir, const fs::path& named,
                                          std::vector<std::string>& issues) {
        const fs::path wrapper = dir / wrapperFileName();
        if (!platform::isSameFile(named, wrapper) && named != wrapper) {
            issues.push_back("its path " + named.string() +
                             " is not the wrapper a Flatpak browser needs to start the host");
            return std::nullopt;
        }
        std::error_code ec;
        const auto script = platform::readWholeFile(wrapper, ec);
        if (!script) {
            issues.push_back("its wrapper " + wrapper.string() + " cannot be read (" +
                             ec.message() + ")");
            return std::nullopt;
        }
        auto target = wrapperTarget(*script);
        if (!target) {
            issues.push_back("its wrapper " + wrapper.string() + " is not ours");
        } else if (!platform::isExecutableFile(wrapper)) {
            issues.push_back("its wrapper " + wrapper.string() + " is not executable");
        }
        return target;
    }

    void checkTarget(const BrowserEntry& entry, const fs::path& target,
                     const fs::path& manifestPath, const JsonObject& manifest, Findings& findings) {
        std::error_code ec;
        if (!fs::exists(target, ec)) {
            findings.issues.push_back("it points at " + target.string() + ", which does not exist");
            needsRepair(entry, manifestPath, manifest);
            return;
        }
        if (!platform::isExecutableFile(target)) {
            findings.issues.push_back("it points at " + target.string() +
                                      ", which is not executable");
            return;
        }
        if (binary_ && platform::isSameFile(target, *binary_)) {
            // This binary, but by a path that breaks when a link moves to another version.
            // (One folder reached two ways, as /bin and /usr/bin on merged systems, is fine.)
            const bool samePlace =
                hostPath_ && target.filename() == hostPath_->filename() &&
                platform::isSameFile(target.parent_path(), hostPath_->parent_path());
            if (hostPath_ && !samePlace) {
                findings.remarks.push_back("that is this binary by another path than " +
                                           hostPath_->string() + ", which it is run by");
                needsRepair(entry, manifestPath, manifest);
            }
            return;
        }
        needsRepair(entry, manifestPath, manifest);
        // Another binary: see whether it answers as a host does, as the browser would start it.
        auto cached = roundTrips_.find(target);
        if (cached == roundTrips_.end()) {
            cached =
                roundTrips_.emplace(target, roundTrip(entry, target, manifestPath, manifest)).first;
        }
        if (cached->second) {
            findings.issues.push_back("it points at " + target.string() +
                                      ", which does not work as a native host: " + *cached->second);
        } else {
            findings.remarks.push_back("that is another nesk-bridge than this one");
        }
    }

    static FailureReason roundTrip(const BrowserEntry& entry, const fs::path& target,
                                   const fs::path& manifestPath, const JsonObject& manifest) {
        std::string allowed;
        if (const auto* list = allowedList(entry.family, manifest);
            list && !list->empty() && list->front().is_string()) {
            allowed = std::string(list->front().as_string());
        }
        if (entry.family == BrowserFamily::chromium) {
            return probeNativeHost(target, {allowed});
        }
        return probeNativeHost(target, {manifestPath.string(), allowed});
    }

    const std::optional<fs::path>& binary_;
    const std::optional<fs::path>& hostPath_;
    const std::optional<BrowserEntry>& custom_;
    const std::optional<UserDirs>& dirs_;
    Repair userRepair_;
    Repair systemRepair_;
    CheckList& checks_;
    // Each other binary is started once, however many manifests name it.
    std::map<fs::path, FailureReason> roundTrips_;
};

}  // namespace

void checkBrowsers(const HostBinary& host, const std::optional<UserDirs>& dirs, CheckList& checks) {
    BrowserChecks(host, dirs, checks).checkBrowsers();
}

}  // namespace nesk::setup
