// SPDX-License-Identifier: MIT
// What install and uninstall share: their options, where they work (a home or the system),
// and how they print.
#pragma once

#include "platform/system/descriptor.hpp"
#include "setup/catalog/browser_catalog.hpp"
#include "setup/catalog/host_manifest.hpp"
#include "setup/catalog/problem.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::setup {

// Prints one line to a descriptor.
class Printer {
  public:
    explicit Printer(int fd) : fd_(fd) {}
    void operator()(std::string text) const {
        text.push_back('\n');
        platform::printTo(fd_, text);
    }

  private:
    int fd_;
};

struct Options {
    bool system = false;
    bool dryRun = false;
    bool json = false;
    std::vector<std::string> browsers;
    std::vector<std::string> extensionIds;
    std::optional<std::filesystem::path> manifestDir;  // a browser the catalog does not know
    std::optional<BrowserFamily> family;               // the family of that browser
    std::optional<std::filesystem::path> hostPath;     // what manifests name instead of this binary

    // The browser --manifest-dir and --family name, if any.
    [[nodiscard]] std::optional<BrowserEntry> customBrowser() const {
        if (!manifestDir || !family) {
            return std::nullopt;
        }
        return customBrowserEntry(*manifestDir, *family);
    }
};

// Which command the options are for: each takes only the options that mean something to it.
enum class Command { install, uninstall, doctor, manifest };

// "--name value" and "--name=value" alike. None, with `error` set, for what is not understood.
[[nodiscard]] std::optional<Options> parseOptions(std::span<const std::string_view> args,
                                                  Command command, std::string& error);
// The same for install, uninstall and manifest, with what is not understood said on `err` as
// "nesk-bridge <command>: why" (the caller then exits with kExitUsage).
[[nodiscard]] std::optional<Options> parseCommandOptions(std::span<const std::string_view> args,
                                                         Command command, const Printer& err);

struct ExtensionIds {
    std::vector<std::string> chromium;
    std::vector<std::string> firefox;

    const std::vector<std::string>& of(BrowserFamily family) const {
        return family == BrowserFamily::chromium ? chromium : firefox;
    }
};

// The build's ids, then the command line's, each once; false, reported on `err`, for a
// command-line id of no known form.
[[nodiscard]] bool collectIds(const Options& options, ExtensionIds& ids, const Printer& err);

// Where manifests go: a user's home, or the system (below DESTDIR when a packager sets it).
struct Scope {
    bool system = false;
    std::filesystem::path root = "/";
    std::optional<UserDirs> dirs;

    std::vector<std::filesystem::path> manifestDirs(const BrowserEntry& entry) const {
        if (entry.base == Base::absolute) {
            return {system ? root / std::filesystem::path(entry.manifestDir).relative_path()
                           : std::filesystem::path(entry.manifestDir)};
        }
        if (system) {
            return systemManifestDirs(entry, root);
        }
        return {userManifestDir(entry, *dirs)};
    }
    [[nodiscard]] bool found(const BrowserEntry& entry) const {
        if (system) {
            return entry.packaging == Packaging::native && foundSystemWide(entry, root);
        }
        return foundForUser(entry, *dirs);
    }
};

// The scope the options ask for; none, reported on `err`, when a user scope has no home.
[[nodiscard]] std::optional<Scope> makeScope(bool system, const Printer& err,
                                             std::string_view command);

// The browsers --browser names (every one found when none is named) and the one --manifest-dir
// names: that folder named alone means its browser only. None, reported on `err`, when a name
// is unknown. The choices point into `custom`, options.customBrowser() kept by the caller.
[[nodiscard]] std::optional<std::vector<BrowserChoice>> chooseTargets(
    const Options& options, const std::optional<BrowserEntry>& custom,
    const std::function<bool(const BrowserEntry&)>& found, const Printer& err);

// Names --browser does not know, reported with the ones it does.
void reportUnknown(const std::vector<std::string>& unknown, const Printer& err);

// A file at our manifest's place that is not ours: never replaced or removed.
[[nodiscard]] bool leftAlone(const ExistingManifest& existing);

}  // namespace nesk::setup
