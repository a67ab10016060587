// The browsers the set-up commands know, in every packaging, and how --browser names choose them.
#include "setup/browser_catalog.hpp"

#include "build_settings.hpp"
#include "platform/file_store.hpp"
#include "platform/xdg_dirs.hpp"
#include "setup/text.hpp"

#include <algorithm>
#include <system_error>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

using enum BrowserFamily;
using enum Packaging;
using enum HostAccess;
using enum Base;

// A browser as a reader looks it up: its folder for a native install, and which sandboxed
// packagings of it exist. The packagings are derived from the row by the rules below.
struct BrowserRow {
    std::string_view browser;      // the bare --browser name; a Snap's name is the same
    std::string_view displayName;  // "Chromium"
    BrowserFamily family;
    // Chromium family: the user data folder under $XDG_CONFIG_HOME; Firefox family: the
    // dot-folder under $HOME.
    std::string_view folder;
    std::string_view flatpakId = {};  // empty: no Flatpak
    bool snap = false;
    std::array<std::string_view, 4> systemPresence = {};
    std::array<std::string_view, 2> systemManifestDirs = {};
};

constexpr BrowserRow kBrowsers[] = {
    {.browser = "chromium",
     .displayName = "Chromium",
     .family = chromium,
     .folder = "chromium",
     .flatpakId = "org.chromium.Chromium",
     .snap = true,
     .systemPresence = {"/etc/chromium", "/usr/lib/chromium"},
     .systemManifestDirs = {"/etc/chromium/native-messaging-hosts"}},
    {.browser = "chrome",
     .displayName = "Google Chrome",
     .family = chromium,
     .folder = "google-chrome",
     .flatpakId = "com.google.Chrome",
     .systemPresence = {"/etc/opt/chrome", "/opt/google/chrome"},
     .systemManifestDirs = {"/etc/opt/chrome/native-messaging-hosts"}},
    {.browser = "brave",
     .displayName = "Brave",
     .family = chromium,
     .folder = "BraveSoftware/Brave-Browser",
     .flatpakId = "com.brave.Browser",
     .snap = true},
    {.browser = "vivaldi",
     .displayName = "Vivaldi",
     .family = chromium,
     .folder = "vivaldi",
     .flatpakId = "com.vivaldi.Vivaldi",
     .snap = true,
     .systemPresence = {"/etc/opt/vivaldi", "/opt/vivaldi"},
     .systemManifestDirs = {"/etc/opt/vivaldi/native-messaging-hosts"}},
    {.browser = "edge",
     .displayName = "Microsoft Edge",
     .family = chromium,
     .folder = "microsoft-edge",
     .flatpakId = "com.microsoft.Edge",
     .systemPresence = {"/etc/opt/edge", "/opt/microsoft/msedge"},
     .systemManifestDirs = {"/etc/opt/edge/native-messaging-hosts"}},
    {.browser = "opera",
     .displayName = "Opera",
     .family = chromium,
     .folder = "opera",
     .flatpakId = "com.opera.Opera",
     .snap = true},
    {.browser = "firefox",
     .displayName = "Firefox",
     .family = firefox,
     .folder = ".mozilla",
     .flatpakId = "org.mozilla.firefox",
     .snap = true,
     .systemPresence = {"/usr/lib/mozilla", "/usr/lib/firefox", "/usr/lib/firefox-esr",
                        "/usr/lib64/firefox"},
     .systemManifestDirs = {"/usr/lib/mozilla/native-messaging-hosts",
                            "/usr/lib64/mozilla/native-messaging-hosts"}},
    {.browser = "librewolf",
     .displayName = "LibreWolf",
     .family = firefox,
     .folder = ".librewolf",
     .flatpakId = "io.gitlab.librewolf-community"},
    {.browser = "waterfox",
     .displayName = "Waterfox",
     .family = firefox,
     .folder = ".waterfox",
     .flatpakId = "net.waterfox.waterfox"},
};

// Where a native install reads this user's manifests, relative to its base.
std::string nativeManifestDir(const BrowserRow& row) {
    return std::string(row.folder) +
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
            .systemManifestDirs = row.systemManifestDirs};
}

// A Flatpak keeps its home under ~/.var/app/<id>, where it sees config/ as $XDG_CONFIG_HOME;
// a wrapper inside the sandbox starts the host outside it.
BrowserEntry flatpakEntry(const BrowserRow& row) {
    const std::string sandbox = ".var/app/" + std::string(row.flatpakId);
    return {.id = std::string(row.browser) + "-flatpak",
            .browser = row.browser,
            .displayName = std::string(row.displayName) + " (Flatpak)",
            .family = row.family,
            .packaging = flatpak,
            .access = flatpakSpawn,
            .appId = std::string(row.flatpakId),
            .base = home,
            .presence = sandbox,
            .manifestDir =
                sandbox + (row.family == chromium ? "/config/" : "/") + nativeManifestDir(row),
            .systemPresence = {},
            .systemManifestDirs = {}};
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
            .systemManifestDirs = {}};
}

// Each browser's packagings in turn: native, Flatpak, Snap.
const std::vector<BrowserEntry>& catalog() {
    static const std::vector<BrowserEntry> entries = [] {
        std::vector<BrowserEntry> built;
        for (const auto& row : kBrowsers) {
            built.push_back(nativeEntry(row));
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
constexpr Alias kAliases[] = {{"google-chrome", "chrome"}, {"microsoft-edge", "edge"}};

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

// The value of key in [section] of a flatpak key file, or none.
std::optional<std::string> keyFileValue(const fs::path& path, std::string_view section,
                                        std::string_view key) {
    std::error_code ec;
    const auto text = platform::readWholeFile(path, ec);
    if (!text) {
        return std::nullopt;
    }
    std::string_view rest(*text);
    bool inSection = false;
    std::optional<std::string> value;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.starts_with('[')) {
            inSection = trimBlanks(line) == "[" + std::string(section) + "]";
            continue;
        }
        // Key files allow blanks around the "=".
        const auto equals = line.find('=');
        if (inSection && equals != std::string_view::npos &&
            trimBlanks(line.substr(0, equals)) == key) {
            value = std::string(trimBlanks(line.substr(equals + 1)));
        }
    }
    return value;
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

std::optional<UserDirs> userDirsFromEnvironment() {
    // HOME only: the binary is linked statically, and the user database would need the C
    // library's shared modules at run time.
    const auto home = platform::homeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return UserDirs{*home, platform::configHome().value_or(*home / ".config"),
                    platform::dataHome().value_or(*home / ".local/share")};
}

fs::path userPresence(const BrowserEntry& entry, const UserDirs& dirs) {
    return (entry.base == home ? dirs.home : dirs.configHome) / entry.presence;
}

fs::path userManifestDir(const BrowserEntry& entry, const UserDirs& dirs) {
    return (entry.base == home ? dirs.home : dirs.configHome) / entry.manifestDir;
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
        // The lib64 location exists only on systems that keep a separate /usr/lib64.
        const fs::path place = root / fs::path(dir).relative_path();
        if (dirs.empty() || isDirectory(place.parent_path().parent_path())) {
            dirs.push_back(place);
        }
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

bool flatpakAllowsHostSpawn(const BrowserEntry& entry, const UserDirs& dirs) {
    const std::string app(entry.appId);
    const fs::path user = dirs.dataHome / "flatpak";
    const fs::path system = "/var/lib/flatpak";
    const fs::path sources[] = {
        system / "app" / app / "current/active/metadata",
        user / "app" / app / "current/active/metadata",
        system / "overrides/global",
        system / "overrides" / app,
        user / "overrides/global",
        user / "overrides" / app,
    };
    bool allowed = false;
    for (const auto& source : sources) {
        if (auto policy = keyFileValue(source, "Session Bus Policy", "org.freedesktop.Flatpak")) {
            allowed = *policy == "talk" || *policy == "own";
        }
    }
    return allowed;
}

std::string flatpakOverrideCommand(const BrowserEntry& entry) {
    return "flatpak override --user --talk-name=org.freedesktop.Flatpak " +
           std::string(entry.appId);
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
            const BrowserEntry* native = findBrowserEntry(browser);
            chosen[indexOf(*native)] = named[indexOf(*native)] = true;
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
