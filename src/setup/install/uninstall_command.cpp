// SPDX-License-Identifier: MIT
// `nesk-bridge uninstall`: removes our host manifests and wrappers, and nothing else.
#include "setup/install/uninstall_command.hpp"

#include "platform/system/exit_status.hpp"
#include "platform/system/file_store.hpp"
#include "platform/system/file_system.hpp"
#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/flatpak_app.hpp"
#include "setup/catalog/text.hpp"
#include "setup/install/install_options.hpp"
#include "setup/install/packaged_manifests.hpp"

#include <set>
#include <string>
#include <vector>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

struct Uninstaller {
    const Options& options;
    const Scope& scope;
    const Printer& out;
    std::set<fs::path> seen;
    std::size_t removed = 0;
    std::size_t failures = 0;
    PackagedManifests packaged =
        scope.system ? PackagedManifests::below(scope.root) : PackagedManifests{};

    void uninstall(const BrowserEntry& entry) {
        if (scope.system && entry.packaging != Packaging::native) {
            return;
        }
        for (const auto& dir : scope.manifestDirs(entry)) {
            uninstallFrom(entry, dir);
        }
    }

    // Our manifest in `dir`, the host copy of a Flatpak app, and our wrapper beside the manifest.
    void uninstallFrom(const BrowserEntry& entry, const fs::path& dir) {
        const std::string label(entry.displayName);
        const fs::path manifestPath = dir / manifestFileName();
        if (!seen.insert(manifestPath).second) {
            return;
        }
        if (scope.system && packaged.owns(manifestPath)) {
            out(label + ": " + leftToThePackage(manifestPath));
            return;
        }
        const auto existing = inspectManifest(manifestPath);
        if (existing.state == ExistingManifest::State::ours) {
            remove(label, manifestPath);
        } else if (leftAlone(existing)) {
            out(label + ": left alone: " + manifestPath.string() + " is not ours (" +
                existing.detail + ")");
        }
        if (entry.packaging == Packaging::flatpak && scope.dirs) {
            removeHostCopy(label, sandboxHostCopy(entry.appId, *scope.dirs));
        }
        const fs::path wrapperPath = dir / wrapperFileName();
        std::error_code ec;
        if (const auto script = platform::readWholeFile(wrapperPath, ec);
            script && wrapperTarget(*script)) {
            remove(label, wrapperPath);
        }
    }

    // Our own folder in the app's: the copy, then the folder once empty.
    void removeHostCopy(const std::string& label, const fs::path& copy) {
        const auto status = setup::entryStatus(copy);
        if (!status || status->directory || !seen.insert(copy).second) {
            return;
        }
        remove(label, copy);
        if (!options.dryRun) {
            std::error_code ec;
            fs::remove(copy.parent_path(), ec);
        }
    }

    void remove(const std::string& label, const fs::path& path) {
        if (options.dryRun) {
            out(label + ": would remove " + path.string());
            ++removed;
            return;
        }
        if (const auto ec = setup::removeFile(path)) {
            out(label + ": failed: cannot remove " + path.string() + " (" + ec.message() + ")");
            ++failures;
            return;
        }
        out(label + ": removed " + path.string());
        ++removed;
    }
};

}  // namespace

int runUninstallCommand(std::span<const std::string_view> args, int outputFd, int errorFd) {
    const Printer out(outputFd);
    const Printer err(errorFd);
    const auto options = parseCommandOptions(args, Command::uninstall, err);
    if (!options) {
        return platform::kExitUsage;
    }
    const auto scope = makeScope(options->system, err, "uninstall");
    if (!scope) {
        return platform::kExitFailure;
    }
    // Removing needs no browser: a bare name means all its packagings, no name means all.
    const auto custom = options->customBrowser();
    const auto choices = chooseTargets(
        *options, custom, [](const BrowserEntry&) { return true; }, err);
    if (!choices) {
        return platform::kExitUsage;
    }
    Uninstaller uninstaller{*options, *scope, out, {}};
    for (const auto& choice : *choices) {
        uninstaller.uninstall(*choice.entry);
    }
    if (uninstaller.removed == 0 && uninstaller.failures == 0) {
        out("nothing to remove: no manifest of ours was found");
    }
    return uninstaller.failures == 0 ? platform::kExitSuccess : platform::kExitFailure;
}

}  // namespace nesk::setup
