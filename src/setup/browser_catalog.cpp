#include "setup/browser_catalog.hpp"

#include "build_settings.hpp"
#include "setup/host_files.hpp"
#include "platform/file_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

using enum BrowserFamily;
using enum Packaging;
using enum HostAccess;
using enum Base;

// Chromium-family browsers read <user data dir>/NativeMessagingHosts, the user data dir being
// under $XDG_CONFIG_HOME; a Flatpak one sees ~/.var/app/<id>/config as $XDG_CONFIG_HOME.
// Firefox-family ones read ~/.<vendor>/native-messaging-hosts; their Flatpaks persist that
// folder under ~/.var/app/<id>. A Snap Firefox reaches hosts through the portal, which reads
// the host's own ~/.mozilla; strict Chromium-family Snaps cannot start hosts at all.
constexpr BrowserEntry kCatalog[] = {
    {"chromium",
     "chromium",
     "Chromium",
     chromium,
     native,
     direct,
     "",
     configHome,
     "chromium",
     "chromium/NativeMessagingHosts",
     {"/etc/chromium", "/usr/lib/chromium"},
     {"/etc/chromium/native-messaging-hosts"}},
    {"chromium-flatpak",
     "chromium",
     "Chromium (Flatpak)",
     chromium,
     flatpak,
     flatpakSpawn,
     "org.chromium.Chromium",
     home,
     ".var/app/org.chromium.Chromium",
     ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts",
     {},
     {}},
    {"chromium-snap",
     "chromium",
     "Chromium (Snap)",
     chromium,
     snap,
     none,
     "chromium",
     home,
     "snap/chromium",
     "snap/chromium/common/chromium/NativeMessagingHosts",
     {},
     {}},

    {"chrome",
     "chrome",
     "Google Chrome",
     chromium,
     native,
     direct,
     "",
     configHome,
     "google-chrome",
     "google-chrome/NativeMessagingHosts",
     {"/etc/opt/chrome", "/opt/google/chrome"},
     {"/etc/opt/chrome/native-messaging-hosts"}},
    {"chrome-flatpak",
     "chrome",
     "Google Chrome (Flatpak)",
     chromium,
     flatpak,
     flatpakSpawn,
     "com.google.Chrome",
     home,
     ".var/app/com.google.Chrome",
     ".var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts",
     {},
     {}},

    {"brave",
     "brave",
     "Brave",
     chromium,
     native,
     direct,
     "",
     configHome,
     "BraveSoftware/Brave-Browser",
     "BraveSoftware/Brave-Browser/NativeMessagingHosts",
     {},
     {}},
    {"brave-flatpak",
     "brave",
     "Brave (Flatpak)",
     chromium,
     flatpak,
     flatpakSpawn,
     "com.brave.Browser",
     home,
     ".var/app/com.brave.Browser",
     ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
     {},
     {}},
    {"brave-snap",
     "brave",
     "Brave (Snap)",
     chromium,
     snap,
     none,
     "brave",
     home,
     "snap/brave",
     "snap/brave/common/BraveSoftware/Brave-Browser/NativeMessagingHosts",
     {},
     {}},

    {"vivaldi",
     "vivaldi",
     "Vivaldi",
     chromium,
     native,
     direct,
     "",
     configHome,
     "vivaldi",
     "vivaldi/NativeMessagingHosts",
     {"/etc/opt/vivaldi", "/opt/vivaldi"},
     {"/etc/opt/vivaldi/native-messaging-hosts"}},
    {"vivaldi-flatpak",
     "vivaldi",
     "Vivaldi (Flatpak)",
     chromium,
     flatpak,
     flatpakSpawn,
     "com.vivaldi.Vivaldi",
     home,
     ".var/app/com.vivaldi.Vivaldi",
     ".var/app/com.vivaldi.Vivaldi/config/vivaldi/NativeMessagingHosts",
     {},
     {}},
    {"vivaldi-snap",
     "vivaldi",
     "Vivaldi (Snap)",
     chromium,
     snap,
     none,
     "vivaldi",
     home,
     "snap/vivaldi",
     "snap/vivaldi/common/vivaldi/NativeMessagingHosts",
     {},
     {}},

    {"edge",
     "edge",
     "Microsoft Edge",
     chromium,
     native,
     direct,
     "",
     configHome,
     "microsoft-edge",
     "microsoft-edge/NativeMessagingHosts",
     {"/etc/opt/edge", "/opt/microsoft/msedge"},
     {"/etc/opt/edge/native-messaging-hosts"}},
    {"edge-flatpak",
     "edge",
     "Microsoft Edge (Flatpak)",
     chromium,
     flatpak,
     flatpakSpawn,
     "com.microsoft.Edge",
     home,
     ".var/app/com.microsoft.Edge",
     ".var/app/com.microsoft.Edge/config/microsoft-edge/NativeMessagingHosts",
     {},
     {}},

    {"opera",
     "opera",
     "Opera",
     chromium,
     native,
     direct,
     "",
     configHome,
     "opera",
     "opera/NativeMessagingHosts",
     {},
     {}},
    {"opera-flatpak",
     "opera",
     "Opera (Flatpak)",
     chromium,
     flatpak,
     flatpakSpawn,
     "com.opera.Opera",
     home,
     ".var/app/com.opera.Opera",
     ".var/app/com.opera.Opera/config/opera/NativeMessagingHosts",
     {},
     {}},
    {"opera-snap",
     "opera",
     "Opera (Snap)",
     chromium,
     snap,
     none,
     "opera",
     home,
     "snap/opera",
     "snap/opera/common/opera/NativeMessagingHosts",
     {},
     {}},

    {"firefox",
     "firefox",
     "Firefox",
     firefox,
     native,
     direct,
     "",
     home,
     ".mozilla",
     ".mozilla/native-messaging-hosts",
     {"/usr/lib/mozilla", "/usr/lib/firefox", "/usr/lib/firefox-esr", "/usr/lib64/firefox"},
     {"/usr/lib/mozilla/native-messaging-hosts", "/usr/lib64/mozilla/native-messaging-hosts"}},
    {"firefox-flatpak",
     "firefox",
     "Firefox (Flatpak)",
     firefox,
     flatpak,
     flatpakSpawn,
     "org.mozilla.firefox",
     home,
     ".var/app/org.mozilla.firefox",
     ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts",
     {},
     {}},
    {"firefox-snap",
     "firefox",
     "Firefox (Snap)",
     firefox,
     snap,
     portal,
     "firefox",
     home,
     "snap/firefox",
     ".mozilla/native-messaging-hosts",
     {},
     {}},

    {"librewolf",
     "librewolf",
     "LibreWolf",
     firefox,
     native,
     direct,
     "",
     home,
     ".librewolf",
     ".librewolf/native-messaging-hosts",
     {},
     {}},
    {"librewolf-flatpak",
     "librewolf",
     "LibreWolf (Flatpak)",
     firefox,
     flatpak,
     flatpakSpawn,
     "io.gitlab.librewolf-community",
     home,
     ".var/app/io.gitlab.librewolf-community",
     ".var/app/io.gitlab.librewolf-community/.librewolf/native-messaging-hosts",
     {},
     {}},

    {"waterfox",
     "waterfox",
     "Waterfox",
     firefox,
     native,
     direct,
     "",
     home,
     ".waterfox",
     ".waterfox/native-messaging-hosts",
     {},
     {}},
    {"waterfox-flatpak",
     "waterfox",
     "Waterfox (Flatpak)",
     firefox,
     flatpak,
     flatpakSpawn,
     "net.waterfox.waterfox",
     home,
     ".var/app/net.waterfox.waterfox",
     ".var/app/net.waterfox.waterfox/.waterfox/native-messaging-hosts",
     {},
     {}},
};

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

// XDG base directories count only when absolute.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return fs::path(value);
}

std::string_view trimBlanks(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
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
    return kCatalog;
}

const BrowserEntry* findBrowserEntry(std::string_view id) {
    const auto match = std::ranges::find(kCatalog, id, &BrowserEntry::id);
    return match == std::end(kCatalog) ? nullptr : &*match;
}

bool isBrowserName(std::string_view name) {
    const auto browser = canonicalBrowser(name);
    return std::ranges::any_of(kCatalog,
                               [&](const BrowserEntry& entry) { return entry.browser == browser; });
}

std::string knownBrowserNames() {
    std::string names;
    for (const auto& entry : kCatalog) {
        names.append(names.empty() ? "" : ", ").append(entry.id);
    }
    return names;
}

std::optional<UserDirs> userDirsFromEnvironment() {
    // HOME only: the binary is linked statically, and the user database would need the C
    // library's shared modules at run time.
    const auto home = absoluteFromEnvironment("HOME");
    if (!home) {
        return std::nullopt;
    }
    UserDirs dirs;
    dirs.home = *home;
    dirs.configHome = absoluteFromEnvironment("XDG_CONFIG_HOME").value_or(*home / ".config");
    dirs.dataHome = absoluteFromEnvironment("XDG_DATA_HOME").value_or(*home / ".local/share");
    return dirs;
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
    std::vector<bool> chosen(std::size(kCatalog), false);
    std::vector<bool> named(std::size(kCatalog), false);
    const auto indexOf = [](const BrowserEntry& entry) {
        return static_cast<std::size_t>(&entry - kCatalog);
    };
    if (names.empty()) {
        for (const auto& entry : kCatalog) {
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
        for (const auto& entry : kCatalog) {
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
    for (const auto& entry : kCatalog) {
        if (chosen[indexOf(entry)]) {
            choices.push_back({&entry, named[indexOf(entry)]});
        }
    }
    return choices;
}

}  // namespace nesk::setup
