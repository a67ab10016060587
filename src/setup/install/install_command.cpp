// SPDX-License-Identifier: MIT
// `nesk-bridge install`: our host manifest (and, for a Flatpak, the copy of the host or the
// wrapper it starts) for each browser chosen.
#include "setup/install/install_command.hpp"

#include "build_settings.hpp"
#include "platform/services/app_group_container.hpp"
#include "platform/system/exit_status.hpp"
#include "platform/system/file_store.hpp"
#include "platform/system/file_system.hpp"
#include "platform/system/xdg_dirs.hpp"
#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/flatpak_app.hpp"
#include "setup/catalog/host_path.hpp"
#include "setup/catalog/text.hpp"
#include "setup/install/foreign_home.hpp"
#include "setup/install/install_options.hpp"
#include "setup/install/packaged_manifests.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

// What the manifests name: --host-path, or this binary by the path it was run by.
std::optional<fs::path> hostPathFor(const Options& options, const Scope& scope,
                                    std::string_view invokedAs, const Printer& err) {
    if (options.hostPath) {
        return chooseHostPath({.invokedAs = invokedAs,
                               .running = {},
                               .explicitPath = options.hostPath,
                               .root = scope.root});
    }
    const auto running = setup::thisExecutable();
    if (!running) {
        err(ourCommand("install") +
            ": cannot tell where this binary is (/proc/self/exe), or it was "
            "deleted; name it with --host-path PATH");
        return std::nullopt;
    }
    return chooseHostPath({.invokedAs = invokedAs,
                           .running = *running,
                           .explicitPath = std::nullopt,
                           .root = scope.system ? scope.root : fs::path("/")});
}

constexpr mode_t kManifestMode = 0644;
constexpr mode_t kWrapperMode = 0755;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kContainerMode = 0700;

std::string familyName(BrowserFamily family) {
    return family == BrowserFamily::chromium ? "Chromium-family" : "Firefox-family";
}

std::string describeWriteFailure(const fs::path& path, const std::error_code& error, bool system) {
    std::string text = "cannot write " + path.string() + " (" + error.message() + ")";
    if (system && (error.value() == EACCES || error.value() == EPERM)) {
        text += "; system-wide installs need root: run it with sudo";
    }
    return text;
}

std::string indent(std::string_view text) {
    std::string indented;
    while (!text.empty()) {
        const auto end = text.find('\n');
        indented.append("    ").append(text.substr(0, end)).push_back('\n');
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (!indented.empty()) {
        indented.pop_back();
    }
    return indented;
}

// What a manifest folder gets: the manifest, and the wrapper or the copy of the host its
// route starts.
struct Layout {
    fs::path dir;
    fs::path manifest;
    fs::path wrapper;
    fs::path hostCopy;  // empty unless the host runs inside the sandbox
    bool wrapped;
    bool copied;
};

struct Installer {
    const Options& options;
    const Scope& scope;
    const ExtensionIds& ids;
    fs::path binary;
    const Printer& out;
    std::set<fs::path> written;
    const PackagedManifests& packaged;

    // True when the browser has (or, in a dry run, would have) our manifest.
    bool install(const BrowserEntry& entry) {
        const std::string label(entry.displayName);
        if (scope.system && entry.packaging != Packaging::native) {
            out(label + ": skipped: a " +
                (entry.packaging == Packaging::flatpak ? "Flatpak" : "Snap") +
                " browser reads host manifests only in its user's home; run install without "
                "--system as that user");
            return false;
        }
        if (scope.system && entry.base != Base::absolute && !hasSystemLocation(entry)) {
            out(label +
                ": skipped: it has no known system-wide manifest location; run install without "
                "--system for each user");
            return false;
        }
        if (entry.access == HostAccess::none) {
            out(label +
                ": not possible: a strictly confined Snap cannot start a native host at all; "
                "use a .deb or Flatpak build of it, then run " +
                ourCommand() + " install again");
            return false;
        }
        const auto& allowed = entry.family == BrowserFamily::chromium ? ids.chromium : ids.firefox;
        if (allowed.empty()) {
            out(label + ": skipped: no " + familyName(entry.family) +
                " extension id is known; pass --extension-id ID (or build with NESK_" +
                (entry.family == BrowserFamily::chromium ? "CHROMIUM" : "FIREFOX") +
                "_EXTENSION_IDS)");
            return false;
        }
        FlatpakPermissions permissions;
        HostAccess route = entry.access;
        if (entry.packaging == Packaging::flatpak) {
            permissions = flatpakPermissions(entry.appId, *scope.dirs);
            route = flatpakRoute(permissions, isStaticExecutable(binary));
        }
        bool any = false;
        for (const auto& dir : scope.manifestDirs(entry)) {
            if (scope.system && packaged.owns(dir / manifestFileName())) {
                out(label + ": " + leftToThePackage(dir / manifestFileName()));
                any = true;
                continue;
            }
            any = installInto(entry, route, dir, allowed) || any;
        }
        if (any) {
            explainSandbox(entry, route, permissions);
        }
        return any;
    }

    bool installInto(const BrowserEntry& entry, HostAccess route, const fs::path& dir,
                     const std::vector<std::string>& allowed) {
        const std::string label(entry.displayName);
        const Layout layout = layoutFor(entry, route, dir);
        if (written.contains(layout.manifest)) {
            out(label + ": uses the same manifest, " + layout.manifest.string());
            return true;
        }
        const auto existing = inspectManifest(layout.manifest);
        if (!mayWrite(label, layout, existing)) {
            return false;
        }
        const auto text = manifestText({started(layout).string(), entry.family, allowed});
        if (!text) {
            out(label +
                ": failed: the manifest cannot be written as JSON (the binary's path "
                "is not valid UTF-8)");
            return false;
        }
        const std::string replacing =
            existing.state == ExistingManifest::State::ours ? " (replacing ours)" : "";
        if (options.dryRun) {
            showPlan(label, layout, *text, replacing);
        } else {
            if (!writeFiles(label, layout, *text)) {
                return false;
            }
            out(label + ": installed " + layout.manifest.string() + replacing);
        }
        written.insert(layout.manifest);
        return true;
    }

    Layout layoutFor(const BrowserEntry& entry, HostAccess route, const fs::path& dir) const {
        const bool copied = route == HostAccess::insideSandbox;
        return {.dir = dir,
                .manifest = dir / manifestFileName(),
                .wrapper = dir / wrapperFileName(),
                .hostCopy = copied ? sandboxHostCopy(entry.appId, *scope.dirs) : fs::path(),
                .wrapped = route == HostAccess::flatpakSpawn,
                .copied = copied};
    }

    // The path the manifest names: the wrapper, the copy in the sandbox, or this binary.
    fs::path started(const Layout& layout) const {
        return layout.wrapped ? layout.wrapper : layout.copied ? layout.hostCopy : binary;
    }

    // False, said on `out`, where a file not ours holds the manifest's or the wrapper's place.
    bool mayWrite(const std::string& label, const Layout& layout,
                  const ExistingManifest& existing) const {
        if (leftAlone(existing)) {
            out(label + ": left alone: " + layout.manifest.string() + " is not ours (" +
                existing.detail + "); move it away and run install again");
            return false;
        }
        if (layout.wrapped && !wrapperIsOursOrAbsent(layout.wrapper)) {
            out(label + ": left alone: " + layout.wrapper.string() +
                " is not our wrapper; move it away and run install again");
            return false;
        }
        return true;
    }

    // A dry run's account of what would be written.
    void showPlan(const std::string& label, const Layout& layout, const std::string& text,
                  const std::string& replacing) const {
        out(label + ": would write " + layout.manifest.string() + replacing + ":");
        out(indent(text));
        if (layout.wrapped) {
            out("  and the wrapper " + layout.wrapper.string() + ":");
            out(indent(wrapperScript(binary)));
        }
        if (layout.copied) {
            out("  and copy " + binary.string() + " to " + layout.hostCopy.string());
        }
    }

    // The folder, the wrapper or host copy, then the manifest last, so that a browser never
    // finds a manifest naming what is not there yet.
    bool writeFiles(const std::string& label, const Layout& layout, const std::string& text) const {
        if (auto error =
                platform::makeDirectories(layout.dir, kDirectoryMode,
                                          scope.system ? platform::DirectoryMode::exact
                                                       : platform::DirectoryMode::umaskApplied)) {
            out(label + ": failed: cannot create " + layout.dir.string() + " (" + error.message() +
                ")");
            return false;
        }
        if (layout.wrapped) {
            if (auto error = platform::writeWholeFileAtomically(
                    layout.wrapper, wrapperScript(binary), kWrapperMode)) {
                out(label +
                    ": failed: " + describeWriteFailure(layout.wrapper, error, scope.system));
                return false;
            }
        }
        if (layout.copied && !copyHost(label, layout.hostCopy)) {
            return false;
        }
        if (auto error = platform::writeWholeFileAtomically(layout.manifest, text, kManifestMode)) {
            out(label + ": failed: " + describeWriteFailure(layout.manifest, error, scope.system));
            return false;
        }
        return true;
    }

    static bool wrapperIsOursOrAbsent(const fs::path& path) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) {
            return true;
        }
        const auto text = platform::readWholeFile(path, ec);
        return text && wrapperTarget(*text).has_value();
    }

    // The binary, whole, into the app's own folder; a copy already there is replaced.
    bool copyHost(const std::string& label, const fs::path& hostCopy) const {
        std::error_code ec;
        const auto bytes = platform::readWholeFile(binary, ec);
        if (!bytes) {
            out(label + ": failed: cannot read " + binary.string() + " (" + ec.message() + ")");
            return false;
        }
        if (auto error = platform::makeDirectories(hostCopy.parent_path(), kDirectoryMode,
                                                   platform::DirectoryMode::umaskApplied)) {
            out(label + ": failed: cannot create " + hostCopy.parent_path().string() + " (" +
                error.message() + ")");
            return false;
        }
        if (auto error = platform::writeWholeFileAtomically(hostCopy, *bytes, kWrapperMode)) {
            out(label + ": failed: " + describeWriteFailure(hostCopy, error, false));
            return false;
        }
        // Flatpak grants a folder only if it exists when the app starts; the host would make it
        // later, too late for the sandbox to see it.
        const fs::path container =
            platform::appGroupContainerIn(platform::defaultDataHome(scope.dirs->home));
        if (auto error = platform::makeDirectories(container, kContainerMode,
                                                   platform::DirectoryMode::exact)) {
            out(label + ": failed: cannot create " + container.string() + " (" + error.message() +
                ")");
            return false;
        }
        return true;
    }

    void explainSandbox(const BrowserEntry& entry, HostAccess route,
                        const FlatpakPermissions& permissions) const {
        const std::string app(entry.appId);
        if (route == HostAccess::insideSandbox) {
            out("  the host runs inside the sandbox from " +
                sandboxHostCopy(entry.appId, *scope.dirs).string() +
                ", over the network the app already has;");
            if (permissions.seesContainer) {
                out("  " + app + " already sees " + containerFolderForOverride() +
                    ", where the pending-download list is kept");
            } else {
                out("  it needs the pending-download folder: run: " +
                    containerOverrideCommand(entry.appId));
                out("  (that override lets " + app + " read and write " +
                    containerFolderForOverride() +
                    ", the pending-download list, and nothing else)");
            }
        } else if (route == HostAccess::flatpakSpawn) {
            out(std::string("  ") +
                (permissions.installed && !permissions.network
                     ? "the app has no network, so the host cannot run inside its sandbox: "
                     : "this binary needs shared libraries, so it cannot run inside the "
                       "sandbox: ") +
                "its wrapper starts the host outside with flatpak-spawn --host,");
            if (permissions.mayTalkToFlatpak) {
                out("  which " + app + " may already use (it may talk to org.freedesktop.Flatpak)");
            } else {
                out("  which the app may use only after you run: " +
                    flatpakSpawnOverrideCommand(entry.appId));
            }
            out("  (that override lets " + app +
                " run any command outside its sandbox as you, not only this host)");
        } else if (entry.access == HostAccess::portal) {
            out("  the Snap starts hosts through the desktop's WebExtensions portal (Ubuntu's "
                "desktop portal has it); if the extension cannot reach it,");
            out("  set widget.use-xdg-desktop-portal.native-messaging to 1 in about:config and "
                "restart the browser");
        }
    }
};

std::string summary(std::size_t installed, bool dryRun) {
    return std::string(dryRun ? "would install for " : "installed for ") +
           std::to_string(installed) + (installed == 1 ? " browser" : " browsers") +
           (dryRun ? " (dry run: nothing was written)" : "");
}

}  // namespace

int runInstallCommand(std::span<const std::string_view> args, std::string_view invokedAs,
                      int outputFd, int errorFd) {
    const Printer out(outputFd);
    const Printer err(errorFd);
    const auto options = parseCommandOptions(args, Command::install, err);
    if (!options) {
        return platform::kExitUsage;
    }
    ExtensionIds ids;
    if (!collectIds(*options, ids, err)) {
        return platform::kExitUsage;
    }
    const auto scope = makeScope(options->system, err, "install");
    if (!scope) {
        return platform::kExitFailure;
    }
    if (const auto refusal = foreignHomeRefusal(*scope, args, invokedAs);
        refusal && !options->dryRun) {
        err(*refusal);
        return platform::kExitFailure;
    }
    const auto custom = options->customBrowser();
    const auto choices = chooseTargets(
        *options, custom, [&](const BrowserEntry& entry) { return scope->found(entry); }, err);
    if (!choices) {
        return platform::kExitUsage;
    }
    const auto binary = hostPathFor(*options, *scope, invokedAs, err);
    if (!binary) {
        return platform::kExitFailure;
    }
    const auto packaged =
        scope->system ? PackagedManifests::below(scope->root) : PackagedManifests{};
    if (const auto refusal = packaged.refusalFor(*binary)) {
        err(ourCommand("install") + ": " + *refusal);
        return platform::kExitFailure;
    }
    for (const auto& warning : hostPathWarnings(*binary, scope->system ? scope->root : "/")) {
        err("warning: " + warning);
    }

    out("host " + std::string(settings::kHostName) + ": " + binary->string());
    if (choices->empty()) {
        out("no supported browser found " +
            (scope->system ? "system-wide" : "under " + scope->dirs->home.string()) +
            "; name one with --browser NAME (" + knownBrowserNames() + ")");
        return platform::kExitFailure;
    }
    Installer installer{*options, *scope, ids, *binary, out, {}, packaged};
    std::size_t installed = 0;
    for (const auto& choice : *choices) {
        installed += installer.install(*choice.entry) ? 1 : 0;
    }
    if (installed == 0) {
        out("nothing installed");
        return platform::kExitFailure;
    }
    out(summary(installed, options->dryRun));
    return platform::kExitSuccess;
}

}  // namespace nesk::setup
