// SPDX-License-Identifier: MIT
// Doctor's look at each browser found: our manifest there, what it allows and starts, and for
// sandboxed packagings whether the host can be reached from inside (doctor_flatpak.cpp); the
// install that mends manifests naming another binary is gathered in doctor_repair.cpp.
#include "setup/doctor/doctor_browsers.hpp"

#include "build_settings.hpp"
#include "platform/system/file_store.hpp"
#include "platform/system/file_system.hpp"
#include "platform/text/json.hpp"
#include "setup/catalog/browser_catalog.hpp"
#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/flatpak_app.hpp"
#include "setup/catalog/host_manifest.hpp"
#include "setup/catalog/text.hpp"
#include "setup/doctor/doctor_flatpak.hpp"
#include "setup/doctor/doctor_repair.hpp"
#include "setup/doctor/probes.hpp"

#include <map>
#include <string>
#include <vector>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

// What a browser's checks are filed under and the install that mends its manifest.
struct BrowserLabels {
    std::string id;         // "manifest:" and the browser's id
    std::string subject;    // its display name
    std::string reinstall;  // "run: nesk-bridge install --browser ..."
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
        repair_.report(hostPath_, checks_);
        if (!any) {
            checks_.add(
                "browsers", CheckStatus::note, "browsers",
                "no supported browser found under " + dirs_->home.string(),
                "start your browser once, or run: " + ourCommand() + " install --browser NAME");
        }
    }

  private:
    // The manifest at `path` should name this binary again.
    void needsRepair(const BrowserEntry& entry, const fs::path& path, const JsonObject& manifest) {
        const bool system = entry.base != Base::absolute && dirs_ &&
                            !path.string().starts_with(userManifestDir(entry, *dirs_).string());
        repair_.add(entry, system, manifest);
    }

    void checkBrowser(const BrowserEntry& entry) {
        // A build without ids for the family installs only what the command line names.
        const bool buildHasIds =
            !(entry.family == BrowserFamily::chromium ? settings::kChromiumExtensionIds
                                                      : settings::kFirefoxExtensionIds)
                 .empty();
        const BrowserLabels labels{.id = "manifest:" + std::string(entry.id),
                                   .subject = std::string(entry.displayName),
                                   .reinstall = "run: " + ourCommand() + " install " +
                                                installArguments(entry) +
                                                (buildHasIds ? "" : " --extension-id ID")};
        if (entry.access == HostAccess::none) {
            checks_.add(labels.id, CheckStatus::problem, labels.subject,
                        "a strictly confined Snap cannot start a native host at all",
                        "use a .deb or Flatpak build of it, then run: " + ourCommand("install"));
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
            checkFlatpakRoute(entry, labels.subject, *found.existing.object, *dirs_, checks_);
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
        if (setup::mayAccess(folder, setup::Access::write | setup::Access::execute)) {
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
        const std::size_t repairs = repair_.size();
        const auto target = checkPath(entry, dir, path, manifest, findings);
        if (target) {
            checkTarget(entry, *target, path, manifest, findings);
        }
        // A manifest the repair mends points at its one command, not at an install of its own.
        if (repair_.size() > repairs) {
            BrowserLabels repaired = labels;
            repaired.reinstall =
                "run the one install command of the repair check, which mends "
                "every such manifest";
            report(repaired, path, allowed, target, findings);
            return;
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
            if (checkHostCopy(named, binary_, findings)) {
                needsRepair(entry, path, manifest);
            }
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
        if (binary_ && setup::isSameFile(target, *binary_)) {
            // This binary, but by a path that breaks when a link moves to another version.
            // (One folder reached two ways, as /bin and /usr/bin on merged systems, is fine.)
            const bool samePlace =
                hostPath_ && target.filename() == hostPath_->filename() &&
                setup::isSameFile(target.parent_path(), hostPath_->parent_path());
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
            findings.remarks.push_back("that is another " + ourCommand() + " than this one");
        }
    }

    static Problem roundTrip(const BrowserEntry& entry, const fs::path& target,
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
    RepairPlan repair_;
    CheckList& checks_;
    // Each other binary is started once, however many manifests name it.
    std::map<fs::path, Problem> roundTrips_;
};

}  // namespace

void checkBrowsers(const HostBinary& host, const std::optional<UserDirs>& dirs, CheckList& checks) {
    BrowserChecks(host, dirs, checks).checkBrowsers();
}

}  // namespace nesk::setup
