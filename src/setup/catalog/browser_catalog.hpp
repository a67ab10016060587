// SPDX-License-Identifier: MIT
// Where each supported browser, in each of its packagings, reads native-messaging host
// manifests, and how it can start a host that lives outside its package.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::setup {

enum class BrowserFamily { chromium, firefox };
enum class Packaging { native, flatpak, snap };

enum class HostAccess {
    direct,         // runs the binary the manifest names
    insideSandbox,  // a copy of the binary in the app's own folder runs inside its sandbox
    flatpakSpawn,   // a wrapper inside the sandbox starts the binary outside it
    portal,         // asks the WebExtensions portal, which reads the manifests outside it
    none,           // strict confinement: no host can be started at all
};

// What a per-user location is relative to; absolute for a folder named on the command line.
enum class Base { home, configHome, absolute };

// Why a row's folders are believed: seen working on this project's machines, the browser's own
// source, its vendor's documentation, or only users' reports.
enum class Evidence { seenHere, source, documentation, userReports };

// One packaging of one browser: a row of the catalog, with its sandboxed packagings derived.
struct BrowserEntry {
    std::string id;            // what --browser names: "chromium", "chromium-flatpak", ...
    std::string_view browser;  // the browser it packages: "chromium"
    std::string displayName;   // "Chromium (Flatpak)"
    BrowserFamily family;
    Packaging packaging;
    HostAccess access;
    std::string appId;  // Flatpak application id or Snap name
    Base base;
    std::string presence;     // relative; its existence means the browser is there
    std::string manifestDir;  // relative; where this user's manifests are read
    std::array<std::string_view, 4> systemPresence;      // absolute; any of them
    std::array<std::string_view, 2> systemManifestDirs;  // absolute; none: no system location
    Evidence evidence;
};

std::span<const BrowserEntry> browserCatalog();
const BrowserEntry* findBrowserEntry(std::string_view id);
// True for a browser's bare name ("chromium", "chrome", ...), aliases included.
[[nodiscard]] bool isBrowserName(std::string_view name);
// The ids and bare names --browser accepts, for messages.
std::string knownBrowserNames();
// The other names --browser takes for a browser ("google-chrome", ...), for messages.
std::string browserAliases();

struct UserDirs {
    std::filesystem::path home;
    std::filesystem::path configHome;  // $XDG_CONFIG_HOME when absolute, else home/.config
    std::filesystem::path dataHome;    // $XDG_DATA_HOME when absolute, else home/.local/share
};

// From HOME, XDG_CONFIG_HOME and XDG_DATA_HOME by the platform's XDG rule; none when HOME is
// not an absolute path.
[[nodiscard]] std::optional<UserDirs> userDirsFromEnvironment();

std::filesystem::path userPresence(const BrowserEntry& entry, const UserDirs& dirs);
std::filesystem::path userManifestDir(const BrowserEntry& entry, const UserDirs& dirs);
[[nodiscard]] bool foundForUser(const BrowserEntry& entry, const UserDirs& dirs);

// A browser the catalog does not know, by the folder it reads manifests from.
BrowserEntry customBrowserEntry(const std::filesystem::path& manifestDir, BrowserFamily family);
// "chromium" or "firefox", as --family names them; none for any other word.
[[nodiscard]] std::optional<BrowserFamily> familyFromName(std::string_view name);

[[nodiscard]] bool hasSystemLocation(const BrowserEntry& entry);
// The system directories below root ("/" or a packager's staging directory).
std::vector<std::filesystem::path> systemManifestDirs(const BrowserEntry& entry,
                                                      const std::filesystem::path& root);
[[nodiscard]] bool foundSystemWide(const BrowserEntry& entry, const std::filesystem::path& root);

// "<host name>.json": browsers insist that the file name equals the manifest's name.
std::string manifestFileName();
// The script beside a Flatpak browser's manifest that starts the host outside the sandbox.
std::string wrapperFileName();

struct BrowserChoice {
    const BrowserEntry* entry;
    bool named;  // named with --browser: installed even where the browser is not found
};

// Without names, every entry found. A name that is an entry's id chooses that entry; a bare
// browser name chooses its packagings that are found, or its native one when none is. Returns
// catalog order without repeats; unknown names are appended to `unknown`.
std::vector<BrowserChoice> chooseBrowsers(const std::vector<std::string>& names,
                                          const std::function<bool(const BrowserEntry&)>& found,
                                          std::vector<std::string>& unknown);

}  // namespace nesk::setup
