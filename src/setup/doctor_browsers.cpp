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

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// A word the shell reads back as itself.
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
        if (const auto* list = manifest.if_contains(allowedListKey(entry.family));
            list && list->is_array()) {
            for (const auto& item : list->as_array()) {
                if (!item.is_string()) {
                    continue;
                }
                const std::string_view text = item.as_string();
                if (entry.family == BrowserFamily::chromium) {
                    if (const auto bare = idOfChromiumOrigin(text)) {
                        repair.ids.emplace(*bare);
                    }
                } else if (classifyExtensionId(text) == ExtensionIdKind::firefox) {
                    repair.ids.emplace(text);
                }
            }
        }
    }

    void checkBrowser(const BrowserEntry& entry) {
        const std::string id = "manifest:" + std::string(entry.id);
        const std::string subject(entry.displayName);
        const std::string reinstall = "run: nesk-bridge install " + installArguments(entry);
        if (entry.access == HostAccess::none) {
            checks_.add(id, CheckStatus::problem, subject,
                        "a strictly confined Snap cannot start a native host at all",
                        "use a .deb or Flatpak build of it, then run: nesk-bridge install");
            return;
        }
        const fs::path dir = userManifestDir(entry, *dirs_);
        checkFolderIsWritable(entry, subject, dir);
        fs::path path = dir / manifestFileName();
        auto existing = inspectManifest(path);
        if (existing.state == ExistingManifest::State::missing) {
            for (const auto& systemDir : systemManifestDirs(entry, "/")) {
                auto systemWide = inspectManifest(systemDir / manifestFileName());
                if (systemWide.state != ExistingManifest::State::missing) {
                    path = systemDir / manifestFileName();
                    existing = std::move(systemWide);
                    break;
                }
            }
        }
        switch (existing.state) {
            case ExistingManifest::State::missing:
                checks_.add(id, CheckStatus::problem, subject, "no manifest at " + path.string(),
                            reinstall);
                return;
            case ExistingManifest::State::unreadable:
                checks_.add(id, CheckStatus::problem, subject,
                            path.string() + " cannot be read (" + existing.detail + ")",
                            "make it readable (chmod 644 " + path.string() + ")");
                return;
            case ExistingManifest::State::invalid:
                checks_.add(id, CheckStatus::problem, subject,
                            path.string() + " is not valid JSON, so the browser ignores it",
                            "remove it, then " + reinstall);
                return;
            case ExistingManifest::State::foreign:
                checks_.add(id, CheckStatus::problem, subject,
                            path.string() + " is not our manifest (" + existing.detail +
                                "), so the browser finds no host by our name",
                            "move it away, then " + reinstall);
                return;
            case ExistingManifest::State::ours:
                break;
        }
        checkOurManifest(entry, id, subject, dir, path, *existing.object, reinstall);
        if (entry.packaging == Packaging::flatpak) {
            checkFlatpakRoute(entry, subject, *existing.object);
        } else if (entry.access == HostAccess::portal) {
            checks_.add("portal:" + std::string(entry.id), CheckStatus::note, subject,
                        "route: the desktop's WebExtensions portal (Ubuntu's desktop portal "
                        "has it), which starts the host from ~/.mozilla",
                        "if the extension cannot reach it, set "
                        "widget.use-xdg-desktop-portal.native-messaging to 1 in about:config");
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

    void checkOurManifest(const BrowserEntry& entry, const std::string& id,
                          const std::string& subject, const fs::path& dir, const fs::path& path,
                          const JsonObject& manifest, const std::string& reinstall) {
        std::vector<std::string> issues;
        std::vector<std::string> remarks;
        const auto* type = manifest.if_contains("type");
        if (type == nullptr || !type->is_string() || type->as_string() != "stdio") {
            issues.emplace_back("its type is not \"stdio\"");
        }

        std::size_t allowed = 0;
        const bool chromium = entry.family == BrowserFamily::chromium;
        const std::string allowedKey(allowedListKey(entry.family));
        if (const auto* list = manifest.if_contains(allowedKey); list && list->is_array()) {
            for (const auto& item : list->as_array()) {
                const bool valid =
                    item.is_string() &&
                    (chromium ? idOfChromiumOrigin(item.as_string()).has_value()
                              : classifyExtensionId(item.as_string()) == ExtensionIdKind::firefox);
                if (valid) {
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

        const auto* pathValue = manifest.if_contains("path");
        std::optional<fs::path> target;
        if (pathValue == nullptr || !pathValue->is_string()) {
            issues.emplace_back("it has no path");
        } else if (const fs::path named(std::string(pathValue->as_string()));
                   !named.is_absolute()) {
            issues.push_back("its path " + named.string() + " is not absolute");
        } else if (startsHostCopy(entry, named)) {
            checkHostCopy(entry, named, path, manifest, issues, remarks);
        } else if (entry.packaging == Packaging::flatpak) {
            target = wrappedTarget(dir, named, issues);
        } else {
            target = named;
        }

        if (target) {
            checkTarget(entry, *target, path, manifest, issues, remarks);
        }
        if (!issues.empty()) {
            std::string detail = path.string() + ": ";
            for (std::size_t i = 0; i < issues.size(); ++i) {
                detail.append(i == 0 ? "" : "; ").append(issues[i]);
            }
            checks_.add(id, CheckStatus::problem, subject, detail, reinstall);
            return;
        }
        const std::string started = target ? target->string() : "its copy of this binary";
        std::string detail = path.string() + " allows " +
                             plural(allowed, "extension", "extensions") + " and starts " +
                             (remarks.empty() && target ? "this binary" : started);
        for (const auto& remark : remarks) {
            detail.append("; ").append(remark);
        }
        checks_.add(id, remarks.empty() ? CheckStatus::ok : CheckStatus::note, subject, detail,
                    remarks.empty() ? "" : "if you mean this binary, " + reinstall);
    }

    // The copy in the sandbox is run there, never here: it is right when it is this binary's.
    void checkHostCopy(const BrowserEntry& entry, const fs::path& copy,
                       const fs::path& manifestPath, const JsonObject& manifest,
                       std::vector<std::string>& issues, std::vector<std::string>& remarks) {
        std::error_code ec;
        const auto copied = platform::readWholeFile(copy, ec);
        if (!copied) {
            issues.push_back("its copy of the host " + copy.string() + " cannot be read (" +
                             ec.message() + ")");
            needsRepair(entry, manifestPath, manifest);
            return;
        }
        if (!platform::isExecutableFile(copy)) {
            issues.push_back("its copy of the host " + copy.string() + " is not executable");
            needsRepair(entry, manifestPath, manifest);
            return;
        }
        const auto ours = binary_ ? platform::readWholeFile(*binary_, ec) : std::nullopt;
        if (ours && *ours != *copied) {
            remarks.push_back("its copy " + copy.string() +
                              " is another nesk-bridge than this one");
            needsRepair(entry, manifestPath, manifest);
        }
    }

    std::optional<fs::path> wrappedTarget(const fs::path& dir, const fs::path& named,
                                          std::vector<std::string>& issues) {
        const fs::path wrapper = dir / wrapperFileName();
        if (!sameFile(named, wrapper) && named != wrapper) {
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
                     const fs::path& manifestPath, const JsonObject& manifest,
                     std::vector<std::string>& issues, std::vector<std::string>& remarks) {
        std::error_code ec;
        if (!fs::exists(target, ec)) {
            issues.push_back("it points at " + target.string() + ", which does not exist");
            needsRepair(entry, manifestPath, manifest);
            return;
        }
        if (!platform::isExecutableFile(target)) {
            issues.push_back("it points at " + target.string() + ", which is not executable");
            return;
        }
        if (binary_ && sameFile(target, *binary_)) {
            // This binary, but by a path that breaks when a link moves to another version.
            // (One folder reached two ways, as /bin and /usr/bin on merged systems, is fine.)
            const bool samePlace = hostPath_ && target.filename() == hostPath_->filename() &&
                                   sameFile(target.parent_path(), hostPath_->parent_path());
            if (hostPath_ && !samePlace) {
                remarks.push_back("that is this binary by another path than " +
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
            issues.push_back("it points at " + target.string() +
                             ", which does not work as a native host: " + *cached->second);
        } else {
            remarks.push_back("that is another nesk-bridge than this one");
        }
    }

    static FailureReason roundTrip(const BrowserEntry& entry, const fs::path& target,
                                   const fs::path& manifestPath, const JsonObject& manifest) {
        std::string allowed;
        const std::string_view key = allowedListKey(entry.family);
        if (const auto* list = manifest.if_contains(key); list && list->is_array() &&
                                                          !list->as_array().empty() &&
                                                          list->as_array().front().is_string()) {
            allowed = std::string(list->as_array().front().as_string());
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
