// SPDX-License-Identifier: MIT
// Which application handles a scheme, by the XDG files and by the real xdg-mime.
#include "platform/desktop/scheme_handler.hpp"

#include "platform/desktop/scheme_handler_files.hpp"
#include "platform/system/file_system.hpp"
#include "support/files.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nesk::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnvVar;
using test::writeFile;

// Every XDG base directory in a temporary tree, and nothing that would make xdg-mime take a
// desktop's own route (it asks KDE's tools, or the session bus whether GNOME runs).
class XdgTree {
  public:
    XdgTree() {
        const auto& root = dir_.path();
        for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
                 {"HOME", root.string()},
                 {"XDG_CONFIG_HOME", (root / "config").string()},
                 {"XDG_CONFIG_DIRS", (root / "etc").string()},
                 {"XDG_DATA_HOME", (root / "data").string()},
                 {"XDG_DATA_DIRS", (root / "usr").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}}) {
            vars_.push_back(std::make_unique<ScopedEnvVar>(name, value));
        }
        for (const char* name : {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                                 "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                                 "DESKTOP_SESSION", "DISPLAY", "WAYLAND_DISPLAY"}) {
            vars_.push_back(std::make_unique<ScopedEnvVar>(name, std::nullopt));
        }
    }

    fs::path path(const std::string& relative) const { return dir_.path() / relative; }
    void write(const std::string& relative, const std::string& text) const {
        writeFile(path(relative), text);
    }

  private:
    test::TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnvVar>> vars_;
};

std::string desktopEntry(const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=Nesk\nExec=" + exec + "\n" + extra;
}

const std::string kHandles = "MimeType=x-scheme-handler/nesk;\n";

struct File {
    std::string path;
    std::string text;
};

struct Expected {
    std::optional<std::string> desktopId;  // none: no handler
    bool launchable = true;
    bool inMimeCache = false;
};

struct Case {
    const char* name;
    std::vector<File> files;
    Expected byFiles;
    Expected byXdgMime;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"nothing registered", {}, {}, {}},
        {"a desktop file whose MimeType lists the scheme",
         {{"data/applications/nesk.desktop", desktopEntry("/bin/true %u", kHandles)}},
         {"nesk.desktop"},
         {"nesk.desktop"}},
        {"a default in mimeapps.list naming an installed entry",
         {{"config/mimeapps.list", "[Default Applications]\nx-scheme-handler/nesk=app.desktop\n"},
          {"data/applications/app.desktop", desktopEntry("/bin/true %u")}},
         {"app.desktop"},
         {"app.desktop"}},
        {"a default naming a desktop file that is not there",
         {{"config/mimeapps.list", "[Default Applications]\nx-scheme-handler/nesk=gone.desktop\n"}},
         {},
         {}},
        {"a default whose program is missing gives way to the file listing the scheme",
         {{"etc/mimeapps.list", "[Default Applications]\nx-scheme-handler/nesk=broken.desktop;\n"},
          {"usr/applications/broken.desktop", desktopEntry("/no/such/program %u")},
          {"usr/applications/nesk.desktop", desktopEntry("/bin/true %u", kHandles)}},
         {"nesk.desktop"},
         {"nesk.desktop"}},
        {"an entry in mimeinfo.cache, where GIO looks",
         {{"usr/applications/mimeinfo.cache",
           "[MIME Cache]\nx-scheme-handler/nesk=nesk.desktop;\n"},
          {"usr/applications/nesk.desktop", desktopEntry("/bin/true %u", kHandles)}},
         {"nesk.desktop", true, true},
         {"nesk.desktop", true, true}},
        // xdg-mime prints what the cache names without looking for it; the entry cannot start.
        {"mimeinfo.cache naming a deleted desktop file",
         {{"usr/applications/mimeinfo.cache",
           "[MIME Cache]\nx-scheme-handler/nesk=nesk.desktop;\n"}},
         {},
         {"nesk.desktop", false, true}},
        // xdg-mime only finds "x-scheme-handler/nesk;" with its semicolon; the rules do not ask
        // for one. The host asks xdg-mime, as xdg-open does, so both agree where it matters.
        {"MimeType without the closing semicolon",
         {{"data/applications/nesk.desktop",
           desktopEntry("/bin/true %u", "MimeType=x-scheme-handler/nesk\n")}},
         {"nesk.desktop"},
         {}},
    };
    return table;
}

void expectHandler(const std::optional<SchemeHandler>& handler, const Expected& expected) {
    if (!expected.desktopId) {
        EXPECT_FALSE(handler.has_value()) << handler->desktopId;
        return;
    }
    ASSERT_TRUE(handler.has_value());
    EXPECT_EQ(handler->desktopId, *expected.desktopId);
    EXPECT_EQ(handler->name, expected.launchable ? "Nesk" : "");
    EXPECT_EQ(handler->launchable(), expected.launchable);
    EXPECT_EQ(handler->inMimeCache, expected.inMimeCache);
}

TEST(SchemeHandler, TheXdgRulesOverTheFiles) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        XdgTree tree;
        for (const File& file : c.files) {
            tree.write(file.path, file.text);
        }
        expectHandler(schemeHandlerFromDesktopFiles("nesk"), c.byFiles);
    }
}

TEST(SchemeHandler, TheDesktopsOwnQueryWhereXdgMimeIsInstalled) {
    if (!findOnPath("xdg-mime")) {
        GTEST_SKIP() << "xdg-mime is not installed (package xdg-utils)";
    }
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        XdgTree tree;
        for (const File& file : c.files) {
            tree.write(file.path, file.text);
        }
        // xdg-mime is a long shell script: on a loaded machine it may take longer than the
        // host's limit, and the files would answer instead of the query under test.
        const auto lookup = lookUpSchemeHandler("nesk", std::chrono::minutes(1));
        EXPECT_EQ(lookup.source, SchemeHandlerSource::xdgMime);
        expectHandler(lookup.handler, c.byXdgMime);
    }
}

TEST(SchemeHandler, ReadsTheFilesWhereXdgMimeIsMissingOrDoesNotAnswerInTime) {
    XdgTree tree;
    tree.write("data/applications/nesk.desktop", desktopEntry("/bin/true %u", kHandles));
    tree.write("hanging/xdg-mime", "#!/bin/sh\nexec /bin/sleep 30\n");
    fs::permissions(tree.path("hanging/xdg-mime"), fs::perms::owner_all);
    fs::create_directories(tree.path("empty"));

    for (const char* dir : {"empty", "hanging"}) {
        SCOPED_TRACE(dir);
        ScopedEnvVar path("PATH", tree.path(dir).string());
        const auto start = std::chrono::steady_clock::now();
        const auto lookup = lookUpSchemeHandler("nesk");
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  kSchemeHandlerQueryLimit + std::chrono::seconds(3));
        EXPECT_EQ(lookup.source, SchemeHandlerSource::desktopFiles);
        expectHandler(lookup.handler, {"nesk.desktop"});
    }
}

TEST(SchemeHandler, RemovedAssociationsAndHiddenEntriesAreNoHandlers) {
    XdgTree tree;
    tree.write("config/mimeapps.list",
               "[Removed Associations]\nx-scheme-handler/nesk=other.desktop;\n"
               "[Added Associations]\nx-scheme-handler/nesk=other.desktop;added.desktop;\n");
    tree.write("data/applications/other.desktop", desktopEntry("/bin/true %u", kHandles));
    tree.write("data/applications/added.desktop", desktopEntry("/bin/true %u", "Hidden=true\n"));
    tree.write("usr/applications/vendor/nesk.desktop", desktopEntry("/bin/true %u", kHandles));
    // A FIFO where a list should be is passed over without blocking.
    fs::create_directories(tree.path("etc"));
    ASSERT_EQ(::mkfifo(tree.path("etc/mimeapps.list").c_str(), 0600), 0);

    expectHandler(schemeHandlerFromDesktopFiles("nesk"), {"vendor-nesk.desktop"});
}

}  // namespace
}  // namespace nesk::platform
