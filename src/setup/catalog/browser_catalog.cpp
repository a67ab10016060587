// SPDX-License-Identifier: MIT
// The browsers the set-up commands know, in every packaging, and how --browser names choose them.
#include "setup/catalog/browser_catalog.hpp"

#include "build_settings.hpp"
#include "platform/system/file_store.hpp"
#include "platform/system/xdg_dirs.hpp"
#include "setup/catalog/browser_rows.hpp"
#include "setup/catalog/text.hpp"

#include <algorithm>
#include <system_error>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

using enum BrowserFamily;
using enum Packaging;
using enum HostAccess;
using enum Base;
using rows::BrowserRow;
using rows::kBrowsers;

// Where a native install reads this user's manifests, relative to its base.
std::string nativeManifestDir(const BrowserRow& row) {
    return std::string(row.manifestFolder.empty() ? row.folder : row.manifestFolder) +
           (row.family == chromium ? "/NativeMessagingHosts" : "/native-messaging-hosts");
}

BrowserEntry nativeEntry(const BrowserRow& row) {
    return {.id = std::string(row.browser),
            .browser = row.browser,
            .displayName = std::string(row.displayName),
            .family = row.family,
            .packaging = native,
            .access = direct,
            .appId = "",
            .base = row.family == chromium ? configHome : home,
            .presence = std::string(row.folder),
            .manifestDir = nativeManifestDir(row),
            .systemPresence = row.systemPresence,
            .systemManifestDirs = row.systemManifestDirs,
            .evidence = row.evidence};
}

// A Flatpak keeps its home under ~/.var/app/<id>, where it sees config/ as $XDG_CONFIG_HOME;
// the host runs inside the sandbox from a copy there (flatpak_app.hpp says when it cannot).
BrowserEntry flatpakEntry(const BrowserRow& row) {
    const std::string sandbox = ".var/app/" + std::string(row.flatpakId);
    return {.id = std::string(row.browser) + "-flatpak",
            .browser = row.browser,
            .displayName = std::string(row.displayName) + " (Flatpak)",
            .family = row.family,
            .packaging = flatpak,
            .access = insideSandbox,
            .appId = std::string(row.flatpakId),
            .base = home,
            .presence = sandbox,
            .manifestDir =
                sandbox + (row.family == chromium ? "/config/" : "/") + nativeManifestDir(row),
            .systemPresence = {},
            .systemManifestDirs = {},
            .evidence = row.evidence};
}

// A Snap keeps its data under ~/snap/<name>/common and, strictly confined, starts no host. The
// one exception: Firefox's Snap asks the desktop's WebExtensions portal, which reads the
// host's own ~/.mozilla.
BrowserEntry snapEntry(const BrowserRow& row) {
    const std::string sandbox = "snap/" + std::string(row.browser);
    const bool throughPortal = row.browser == "firefox";
    return {.id = std::string(row.browser) + "-snap",
            .browser = row.browser,
            .displayName = std::string(row.displayName) + " (Snap)",
            .family = row.family,
            .packaging = snap,
            .access = throughPortal ? portal : none,
            .appId = std::string(row.browser),
            .base = home,
            .presence = sandbox,
            .manifestDir = throughPortal ? nativeManifestDir(row)
                                         : sandbox + "/common/" + nativeManifestDir(row),
            .systemPresence = {},
            .systemManifestDirs = {},
            .evidence = row.evidence};
}

// Each browser's packagings in turn: native, Flatpak, Snap.
const std::vector<BrowserEntry>& catalog() {
    static const std::vector<BrowserEntry> entries = [] {
        std::vector<BrowserEntry> built;
        for (const auto& row : kBrowsers) {
            if (row.native) {
                built.push_back(nativeEntry(row));
            }
            if (!row.flatpakId.empty()) {
                built.push_back(flatpakEntry(row));
            }
            if (row.snap) {
                built.push_back(snapEntry(row));
            }
        }
        return built;
    }();
    return entries;
}

struct Alias {
    std::string_view alias;
    std::string_view browser;
};
// Cromite reads Chromium's own folders.
constexpr Alias kAliases[] = {
    {"google-chrome", "chrome"}, {"microsoft-edge", "edge"}, {"cromite", "chromium"}};

std::string_view canonicalBrowser(std::string_view name) {
    for (const auto& [alias, browser] : kAliases) {
        if (name == alias) {
            return browser;
        }
    }
    return name;
}

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::span<const BrowserEntry> browserCatalog() {
    return catalog();
}

const BrowserEntry* findBrowserEntry(std::string_view id) {
    const auto& entries = catalog();
    const auto match = std::ranges::find(entries, id, &BrowserEntry::id);
    return match == entries.end() ? nullptr : &*match;
}

bool isBrowserName(std::string_view name) {
    const auto browser = canonicalBrowser(name);
    return std::ranges::any_of(kBrowsers,
                               [&](const BrowserRow& row) { return row.browser == browser; });
}

std::string knownBrowserNames() {
    std::string names;
    for (const auto& entry : catalog()) {
        names.append(names.empty() ? "" : ", ").append(entry.id);
    }
    return names;
}

std::string browserAliases() {
    std::string names;
    for (const auto& alias : kAliases) {
        names.append(names.empty() ? "" : ", ").append(alias.alias);
    }
    return names;
}

std::optional<UserDirs> userDirsFromEnvironment() {
    // HOME only: the binary is linked statically, and the user database would need the C
    // library's shared modules at run time.
    const auto home = platform::homeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return UserDirs{*home, platform::configHome().value_or(platform::defaultConfigHome(*home)),
                    platform::dataHome().value_or(platform::defaultDataHome(*home))};
}

namespace {

fs::path below(const BrowserEntry& entry, const UserDirs& dirs, const std::string& relative) {
    switch (entry.base) {
        case home:
            return dirs.home / relative;
        case configHome:
            return dirs.configHome / relative;
        case absolute:
            break;
    }
    return relative;
}

}  // namespace

fs::path userPresence(const BrowserEntry& entry, const UserDirs& dirs) {
    return below(entry, dirs, entry.presence);
}

fs::path userManifestDir(const BrowserEntry& entry, const UserDirs& dirs) {
    return below(entry, dirs, entry.manifestDir);
}

BrowserEntry customBrowserEntry(const fs::path& manifestDir, BrowserFamily family) {
    const std::string dir = fs::absolute(manifestDir).lexically_normal().string();
    return {.id = "custom",
            .browser = "custom",
            .displayName = dir + " (" + (family == chromium ? "Chromium" : "Firefox") + " family)",
            .family = family,
            .packaging = native,
            .access = direct,
            .appId = "",
            .base = absolute,
            .presence = dir,
            .manifestDir = dir,
            .systemPresence = {},
            .systemManifestDirs = {},
            .evidence = Evidence::userReports};
}

std::optional<BrowserFamily> familyFromName(std::string_view name) {
    if (name == "chromium") {
        return chromium;
    }
    if (name == "firefox") {
        return firefox;
    }
    return std::nullopt;
}

bool foundForUser(const BrowserEntry& entry, const UserDirs& dirs) {
    return isDirectory(userPresence(entry, dirs));
}

bool hasSystemLocation(const BrowserEntry& entry) {
    return !entry.systemManifestDirs.front().empty();
}

std::vector<fs::path> systemManifestDirs(const BrowserEntry& entry, const fs::path& root) {
    std::vector<fs::path> dirs;
    for (const auto dir : entry.systemManifestDirs) {
        if (dir.empty()) {
            continue;
        }
        // Every one, whether its parent exists yet or not: a build reads one of /usr/lib and
        // /usr/lib64, and a fresh staging root has neither.
        dirs.push_back(root / fs::path(dir).relative_path());
    }
    return dirs;
}

bool foundSystemWide(const BrowserEntry& entry, const fs::path& root) {
    return std::ranges::any_of(entry.systemPresence, [&](std::string_view presence) {
        return !presence.empty() && isDirectory(root / fs::path(presence).relative_path());
    });
}

std::string manifestFileName() {
    return std::string(settings::kHostName) + ".json";
}

std::string wrapperFileName() {
    return std::string(settings::kHostName) + "-flatpak.sh";
}

std::vector<BrowserChoice> chooseBrowsers(const std::vector<std::string>& names,
                                          const std::function<bool(const BrowserEntry&)>& found,
                                          std::vector<std::string>& unknown) {
    const auto& entries = catalog();
    std::vector<bool> chosen(entries.size(), false);
    std::vector<bool> named(entries.size(), false);
    const auto indexOf = [&](const BrowserEntry& entry) {
        return static_cast<std::size_t>(&entry - entries.data());
    };
    if (names.empty()) {
        for (const auto& entry : entries) {
            chosen[indexOf(entry)] = found(entry);
        }
    }
    for (const auto& name : names) {
        if (!isBrowserName(name)) {
            if (const BrowserEntry* entry = findBrowserEntry(name)) {
                chosen[indexOf(*entry)] = named[indexOf(*entry)] = true;
            } else {
                unknown.push_back(name);
            }
            continue;
        }
        const auto browser = canonicalBrowser(name);
        bool any = false;
        for (const auto& entry : entries) {
            if (entry.browser == browser && found(entry)) {
                chosen[indexOf(entry)] = any = true;
            }
        }
        if (!any) {
            // Its native packaging, or its first where it has none.
            const auto first = std::ranges::find(entries, browser, &BrowserEntry::browser);
            chosen[indexOf(*first)] = named[indexOf(*first)] = true;
        }
    }
    std::vector<BrowserChoice> choices;
    for (const auto& entry : entries) {
        if (chosen[indexOf(entry)]) {
            choices.push_back({&entry, named[indexOf(entry)]});
        }
    }
    return choices;
}

}  // namespace nesk::setup
