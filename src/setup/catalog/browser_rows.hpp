// SPDX-License-Identifier: MIT
// The catalog's rows: one per browser, with where it reads host manifests and why that is
// believed. Its Flatpak and Snap packagings are derived from the row (browser_catalog.cpp).
//
// Browsers whose folders depend on where each copy was unpacked (Mullvad Browser, Tor Browser:
// <install>/Browser/TorBrowser/Data/Browser/.mozilla/native-messaging-hosts) have no row: they
// are installed for with --manifest-dir DIR --family firefox.
#pragma once

#include "setup/catalog/browser_catalog.hpp"

#include <array>
#include <string_view>

namespace nesk::setup::rows {

using enum BrowserFamily;

// A browser as a reader looks it up: its folder for a native install, and which sandboxed
// packagings of it exist. The packagings are derived from the row by the rules below.
struct BrowserRow {
    std::string_view browser;      // the bare --browser name; a Snap's name is the same
    std::string_view displayName;  // "Chromium"
    BrowserFamily family;
    // Chromium family: the user data folder under $XDG_CONFIG_HOME; Firefox family: the
    // dot-folder under $HOME.
    std::string_view folder;
    Evidence evidence;
    // Where manifests are read when that is not `folder`: Zen keeps its profiles in ~/.zen but
    // reads Firefox's ~/.mozilla.
    std::string_view manifestFolder = {};
    std::string_view flatpakId = {};  // empty: no Flatpak
    bool snap = false;
    bool native = true;  // false: known only as a Flatpak
    std::array<std::string_view, 4> systemPresence = {};
    std::array<std::string_view, 2> systemManifestDirs = {};
};

// Chromium's forks read /etc/chromium unless they patch it; Google's builds of every channel
// read /etc/opt/chrome. Firefox's builds read one of /usr/lib and /usr/lib64 (Fedora and
// openSUSE), so both are written; its forks read theirs below /usr/lib/<name>.
constexpr std::string_view kChromiumSystemDir = "/etc/chromium/native-messaging-hosts";
constexpr std::string_view kChromeSystemDir = "/etc/opt/chrome/native-messaging-hosts";

constexpr BrowserRow kBrowsers[] = {
    {.browser = "chromium",
     .displayName = "Chromium",
     .family = chromium,
     .folder = "chromium",
     .evidence = Evidence::seenHere,
     .flatpakId = "org.chromium.Chromium",
     .snap = true,
     .systemPresence = {"/etc/chromium", "/usr/lib/chromium"},
     .systemManifestDirs = {kChromiumSystemDir}},
    {.browser = "chrome",
     .displayName = "Google Chrome",
     .family = chromium,
     .folder = "google-chrome",
     .evidence = Evidence::source,
     .flatpakId = "com.google.Chrome",
     .systemPresence = {"/etc/opt/chrome", "/opt/google/chrome"},
     .systemManifestDirs = {kChromeSystemDir}},
    {.browser = "chrome-beta",
     .displayName = "Google Chrome Beta",
     .family = chromium,
     .folder = "google-chrome-beta",
     .evidence = Evidence::source,
     .systemPresence = {"/opt/google/chrome-beta"},
     .systemManifestDirs = {kChromeSystemDir}},
    // The Dev channel's folders say "unstable", not "dev".
    {.browser = "chrome-dev",
     .displayName = "Google Chrome Dev",
     .family = chromium,
     .folder = "google-chrome-unstable",
     .evidence = Evidence::source,
     .flatpakId = "com.google.ChromeDev",
     .systemPresence = {"/opt/google/chrome-unstable"},
     .systemManifestDirs = {kChromeSystemDir}},
    {.browser = "brave",
     .displayName = "Brave",
     .family = chromium,
     .folder = "BraveSoftware/Brave-Browser",
     .evidence = Evidence::source,
     .flatpakId = "com.brave.Browser",
     .snap = true},
    // Vivaldi's system folder rests on packagers' practice, not on the vendor.
    {.browser = "vivaldi",
     .displayName = "Vivaldi",
     .family = chromium,
     .folder = "vivaldi",
     .evidence = Evidence::userReports,
     .flatpakId = "com.vivaldi.Vivaldi",
     .snap = true,
     .systemPresence = {"/etc/opt/vivaldi", "/opt/vivaldi"},
     .systemManifestDirs = {"/etc/opt/vivaldi/native-messaging-hosts"}},
    {.browser = "edge",
     .displayName = "Microsoft Edge",
     .family = chromium,
     .folder = "microsoft-edge",
     .evidence = Evidence::documentation,
     .flatpakId = "com.microsoft.Edge",
     .systemPresence = {"/etc/opt/edge", "/opt/microsoft/msedge"},
     .systemManifestDirs = {"/etc/opt/edge/native-messaging-hosts"}},
    {.browser = "opera",
     .displayName = "Opera",
     .family = chromium,
     .folder = "opera",
     .evidence = Evidence::userReports,
     .flatpakId = "com.opera.Opera",
     .snap = true},
    {.browser = "thorium",
     .displayName = "Thorium",
     .family = chromium,
     .folder = "thorium",
     .evidence = Evidence::source,
     .systemManifestDirs = {kChromiumSystemDir}},
    {.browser = "helium",
     .displayName = "Helium",
     .family = chromium,
     .folder = "net.imput.helium",
     .evidence = Evidence::source,
     .systemManifestDirs = {kChromiumSystemDir}},
    // Natively it is Chromium to every reader (same folders); only its Flatpak is its own.
    {.browser = "ungoogled-chromium",
     .displayName = "ungoogled-chromium",
     .family = chromium,
     .folder = "chromium",
     .evidence = Evidence::source,
     .flatpakId = "io.github.ungoogled_software.ungoogled_chromium",
     .native = false},
    {.browser = "firefox",
     .displayName = "Firefox",
     .family = firefox,
     .folder = ".mozilla",
     .evidence = Evidence::seenHere,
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
     .evidence = Evidence::source,
     .flatpakId = "io.gitlab.librewolf-community",
     .systemPresence = {"/usr/lib/librewolf", "/usr/lib64/librewolf"},
     .systemManifestDirs = {"/usr/lib/librewolf/native-messaging-hosts"}},
    {.browser = "waterfox",
     .displayName = "Waterfox",
     .family = firefox,
     .folder = ".waterfox",
     .evidence = Evidence::source,
     .flatpakId = "net.waterfox.waterfox",
     .systemPresence = {"/usr/lib/waterfox", "/usr/lib64/waterfox", "/opt/waterfox"},
     .systemManifestDirs = {"/usr/lib/waterfox/native-messaging-hosts"}},
    {.browser = "zen",
     .displayName = "Zen",
     .family = firefox,
     .folder = ".zen",
     .evidence = Evidence::userReports,
     .manifestFolder = ".mozilla",
     .systemManifestDirs = {"/usr/lib/mozilla/native-messaging-hosts",
                            "/usr/lib64/mozilla/native-messaging-hosts"}},
    {.browser = "floorp",
     .displayName = "Floorp",
     .family = firefox,
     .folder = ".floorp",
     .evidence = Evidence::userReports,
     .flatpakId = "one.ablaze.floorp"},
};

}  // namespace nesk::setup::rows
