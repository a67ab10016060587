// SPDX-License-Identifier: MIT
// Doctor's look at who takes nesk: links, against desktop files and lists in temp XDG folders,
// asked through the real xdg-mime as xdg-open itself asks.
#include "platform/system/file_system.hpp"
#include "platform/text/json.hpp"
#include "support/files.hpp"
#include "support/no_system_manifests.hpp"
#include "support/portal_bus.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace nesk::setup {
namespace {

namespace fs = std::filesystem;
using test::writeFile;
using testing::HasSubstr;

constexpr const char* kDesktopFile =
    "[Desktop Entry]\nType=Application\nName=Nesk\nExec=/bin/true %u\n"
    "MimeType=x-scheme-handler/nesk;\n";

TEST(LinkHandler, DoctorSaysWhoTakesNeskLinksOrWhatToDo) {
    if (!platform::findOnPath("xdg-mime")) {
        GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
    }
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // below the temp folder
        std::string status;
        std::string detail;
        std::string hint;
    };
    const std::string cacheLine = "[MIME Cache]\nx-scheme-handler/nesk=nesk.desktop;\n";
    const Case cases[] = {
        {"nothing registered",
         {},
         "problem",
         "no application handles",
         "start the Nesk application once"},
        {"a desktop file alone: the host finds it, GIO and the portal do not",
         {{"data/applications/nesk.desktop", kDesktopFile}},
         "note",
         "the host starts it, but neither mimeinfo.cache nor a mimeapps.list default names it",
         "run: update-desktop-database"},
        {"a desktop file in the cache",
         {{"data/applications/nesk.desktop", kDesktopFile},
          {"data/applications/mimeinfo.cache", cacheLine}},
         "ok",
         "Nesk (",
         ""},
        {"a system-wide desktop file in its cache",
         {{"sys/applications/nesk.desktop", kDesktopFile},
          {"sys/applications/mimeinfo.cache", cacheLine}},
         "ok",
         "sys/applications/nesk.desktop",
         ""},
        {"MimeType without its closing ';' is not matched",
         {{"data/applications/nesk.desktop",
           "[Desktop Entry]\nType=Application\nName=Nesk\nExec=/bin/true %u\n"
           "MimeType=x-scheme-handler/nesk\n"}},
         "problem",
         "no application handles",
         ""},
        {"a default in mimeapps.list naming a file that is gone",
         {{"config/mimeapps.list", "[Default Applications]\nx-scheme-handler/nesk=gone.desktop\n"}},
         "problem",
         "no application handles",
         ""},
        {"a desktop file in a subfolder: the cache belongs in the applications folder",
         {{"data/applications/vendor/nesk.desktop", kDesktopFile}},
         "note",
         "mimeinfo.cache nor a mimeapps.list default names it",
         "data/applications"},
        {"a system-wide desktop file without a cache: its cache needs root",
         {{"sys/applications/nesk.desktop", kDesktopFile}},
         "note",
         "the host starts it",
         "run as root: sudo update-desktop-database"},
        {"a default in mimeapps.list without a cache: GIO and the portal find it",
         {{"data/applications/nesk.desktop", kDesktopFile},
          {"config/mimeapps.list", "[Default Applications]\nx-scheme-handler/nesk=nesk.desktop\n"}},
         "ok",
         "the default in mimeapps.list",
         ""},
        {"its program is missing",
         {{"data/applications/nesk.desktop",
           "[Desktop Entry]\nType=Application\nName=Nesk\nExec=/nonexistent/nesk-app %u\n"
           "MimeType=x-scheme-handler/nesk;\n"}},
         "problem",
         "but its program is not installed: /nonexistent/nesk-app",
         "reinstall"},
        {"with a Flatpak browser, a handler the portal cannot see: its links never open",
         {{"data/applications/nesk.desktop", kDesktopFile},
          {"home/.var/app/org.chromium.Chromium/.keep", ""}},
         "problem",
         "that browser's links never open",
         "update-desktop-database"},
        {"a cache naming a file that is gone",
         {{"data/applications/mimeinfo.cache",
           "[MIME Cache]\nx-scheme-handler/nesk=gone.desktop;\n"}},
         "problem",
         "gone.desktop for x-scheme-handler/nesk, but no such desktop file",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        for (const auto& [path, text] : c.files) {
            writeFile(dir.path() / path, text);
        }
        fs::create_directories(dir.path() / "home");
        const auto result = runWithoutSystemManifests(
            {"doctor", "--json"}, {{"HOME", (dir.path() / "home").string()},
                                   {"PATH", "/usr/bin:/bin"},
                                   {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                   {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                   {"XDG_DATA_DIRS", (dir.path() / "sys").string()},
                                   {"XDG_CONFIG_DIRS", (dir.path() / "etc-xdg").string()},
                                   {"XDG_CURRENT_DESKTOP", std::nullopt},
                                   {"DESKTOP_SESSION", std::nullopt},
                                   {"KDE_FULL_SESSION", std::nullopt},
                                   {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
                                   {"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt}});
        const auto report = platform::readJson(result.output);
        ASSERT_TRUE(report && report->is_object()) << result.output << result.errors;
        JsonObject check;
        for (const auto& item : report->as_object().at("checks").as_array()) {
            if (item.at("id") == JsonValue("linkHandler")) {
                check = item.as_object();
            }
        }
        ASSERT_FALSE(check.empty()) << result.output;
        EXPECT_EQ(check.at("status"), JsonValue(c.status)) << check.at("detail");
        EXPECT_THAT(std::string(check.at("detail").as_string()), HasSubstr(c.detail));
        if (!c.hint.empty()) {
            EXPECT_THAT(std::string(check.at("hint").as_string()), HasSubstr(c.hint));
            EXPECT_THAT(std::string(check.at("hint").as_string()),
                        testing::Not(HasSubstr("/vendor")));
        }
    }
}

// A sandboxed browser's links go through the desktop portal: doctor asks whether it is there and
// exports OpenURI, and says nothing of it without such a browser.
TEST(LinkHandler, DoctorChecksTheDesktopPortalForASandboxedBrowser) {
    struct Case {
        const char* what;
        bool flatpakBrowser;
        std::optional<test::PortalAnswer> portal;  // none: nothing serves its name
        std::string status;                        // empty: no portal check at all
        std::string detail;
    };
    const Case cases[] = {
        {"a portal with OpenURI", true, test::PortalAnswer::opens, "ok", "OpenURI is exported"},
        {"a portal without a backend for OpenURI", true, test::PortalAnswer::hasNoOpenURI,
         "problem", "has no OpenURI"},
        {"no portal at all", true, std::nullopt, "problem", "neither running nor activatable"},
        {"no sandboxed browser", false, test::PortalAnswer::opens, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::PrivateSessionBus bus;
        ASSERT_FALSE(bus.address().empty());
        std::optional<test::FakePortal> portal;
        if (c.portal) {
            portal.emplace(bus.address(), *c.portal);
            ASSERT_TRUE(portal->ready());
        }
        fs::create_directories(dir.path() / "home");
        if (c.flatpakBrowser) {
            fs::create_directories(dir.path() / "home/.var/app/org.chromium.Chromium");
        }
        const auto result = runWithoutSystemManifests(
            {"doctor", "--json"}, {{"HOME", (dir.path() / "home").string()},
                                   {"PATH", "/usr/bin:/bin"},
                                   {"XDG_DATA_HOME", std::nullopt},
                                   {"XDG_CONFIG_HOME", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        const auto report = platform::readJson(result.output);
        ASSERT_TRUE(report && report->is_object()) << result.output << result.errors;
        JsonObject check;
        for (const auto& item : report->as_object().at("checks").as_array()) {
            if (item.at("id") == JsonValue("portal")) {
                check = item.as_object();
            }
        }
        if (c.status.empty()) {
            EXPECT_TRUE(check.empty()) << result.output;
            continue;
        }
        ASSERT_FALSE(check.empty()) << result.output;
        EXPECT_EQ(check.at("status"), JsonValue(c.status)) << check.at("detail");
        EXPECT_THAT(std::string(check.at("detail").as_string()), HasSubstr(c.detail));
    }
}

}  // namespace
}  // namespace nesk::setup
