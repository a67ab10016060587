// SPDX-License-Identifier: MIT
// `nesk-bridge uninstall`: removes our host manifests and wrappers, and nothing else.
#include "setup/install_command.hpp"

#include "platform/file_store.hpp"
#include "platform/file_system.hpp"
#include "setup/flatpak_app.hpp"
#include "setup/install_options.hpp"

#include <set>
#include <string>
#include <vector>

namespace nesk::setup {
namespace fs = std::filesystem;

int runUninstallCommand(std::span<const std::string_view> args, int outputFd, int errorFd) {
    const Printer out(outputFd);
    const Printer err(errorFd);
    std::string error;
    const auto options = parseOptions(args, Command::uninstall, error);
    if (!options) {
        err("nesk-bridge uninstall: " + error);
        return 2;
    }
    const auto scope = makeScope(options->system, err, "uninstall");
    if (!scope) {
        return 1;
    }
    // Removing needs no browser: a bare name means all its packagings, no name means all. A
    // folder named alone means that folder only.
    const auto custom = options->customBrowser();
    std::vector<std::string> unknown;
    std::vector<BrowserChoice> choices;
    if (!custom || !options->browsers.empty()) {
        choices = chooseBrowsers(
            options->browsers, [](const BrowserEntry&) { return true; }, unknown);
    }
    if (!unknown.empty()) {
        reportUnknown(unknown, err);
        return 2;
    }
    if (custom) {
        choices.push_back({&*custom, true});
    }

    std::set<fs::path> seen;
    std::size_t removed = 0;
    std::size_t failures = 0;
    const auto remove = [&](const std::string& label, const fs::path& path) {
        if (options->dryRun) {
            out(label + ": would remove " + path.string());
            ++removed;
            return;
        }
        if (const auto ec = platform::removeFile(path)) {
            out(label + ": failed: cannot remove " + path.string() + " (" + ec.message() + ")");
            ++failures;
            return;
        }
        out(label + ": removed " + path.string());
        ++removed;
    };
    // Our own folder in the app's: the copy, then the folder once empty.
    const auto removeHostCopy = [&](const std::string& label, const fs::path& copy) {
        const auto status = platform::entryStatus(copy);
        if (!status || status->directory || !seen.insert(copy).second) {
            return;
        }
        remove(label, copy);
        if (!options->dryRun) {
            std::error_code ec;
            fs::remove(copy.parent_path(), ec);
        }
    };
    for (const auto& choice : choices) {
        const auto& entry = *choice.entry;
        if (scope->system && entry.packaging != Packaging::native) {
            continue;
        }
        const std::string label(entry.displayName);
        for (const auto& dir : scope->manifestDirs(entry)) {
            const fs::path manifestPath = dir / manifestFileName();
            if (!seen.insert(manifestPath).second) {
                continue;
            }
            const auto existing = inspectManifest(manifestPath);
            if (existing.state == ExistingManifest::State::ours) {
                remove(label, manifestPath);
            } else if (leftAlone(existing)) {
                out(label + ": left alone: " + manifestPath.string() + " is not ours (" +
                    existing.detail + ")");
            }
            const fs::path wrapperPath = dir / wrapperFileName();
            std::error_code ec;
            if (entry.packaging == Packaging::flatpak && scope->dirs) {
                removeHostCopy(label, sandboxHostCopy(entry.appId, *scope->dirs));
            }
            if (const auto script = platform::readWholeFile(wrapperPath, ec);
                script && wrapperTarget(*script)) {
                remove(label, wrapperPath);
            }
        }
    }
    if (removed == 0 && failures == 0) {
        out("nothing to remove: no manifest of ours was found");
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace nesk::setup
