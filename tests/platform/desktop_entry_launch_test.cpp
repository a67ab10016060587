// SPDX-License-Identifier: MIT
// Starting the handler's desktop entry: its Exec line by the rules, the same on every desktop
// (the real xdg-mime finds the handler), and D-Bus activation on a private bus.
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/desktop_entry_launch.hpp"
#include "platform/services/workspace.hpp"
#include "platform/system/file_system.hpp"
#include "support/fake_opener.hpp"
#include "support/files.hpp"
#include "support/portal_bus.hpp"
#include "support/recording.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <boost/url/url.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nesk::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnvVar;

TEST(DesktopEntry, ExecLinesBecomeArgumentsByTheRules) {
    struct Case {
        const char* exec;
        std::optional<std::vector<std::string>> arguments;
    };
    const std::string url = "nesk://add?url=x&a=b c";
    const Case cases[] = {
        {"nesk %u", std::vector<std::string>{"nesk", url}},
        {"nesk %U", std::vector<std::string>{"nesk", url}},
        {"nesk %f", std::vector<std::string>{"nesk", url}},
        {"nesk", std::vector<std::string>{"nesk", url}},  // no code: the URL goes last
        {"nesk --open %u %u", std::vector<std::string>{"nesk", "--open", url}},
        {"nesk --url=%u", std::vector<std::string>{"nesk", "--url=" + url}},
        {"nesk %i %c %k %%", std::vector<std::string>{"nesk", "--icon", "nesk-icon", "Nesk",
                                                      "/apps/nesk.desktop", "%", url}},
        {"\"/opt/my apps/nesk\" %u", std::vector<std::string>{"/opt/my apps/nesk", url}},
        {R"("/opt/a\"b\\c\$d\`e" %u)", std::vector<std::string>{"/opt/a\"b\\c$d`e", url}},
        // String escapes are undone first: \s is a space that separates words.
        {R"(nesk\sapp %u)", std::vector<std::string>{"nesk", "app", url}},
        {R"("nesk\sapp" %u)", std::vector<std::string>{"nesk app", url}},
        {"nesk %d %D %n %N %v %m %u", std::vector<std::string>{"nesk", "", "", "", "", "", "",
                                                               url}},
        {"nesk \"unclosed %u", std::nullopt},
        {"nesk %x", std::nullopt},
        {"nesk %", std::nullopt},
        {"", std::nullopt},
        {"%u", std::nullopt},  // nothing to run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec);
        DesktopEntry entry{"nesk.desktop", "/apps/nesk.desktop", "Nesk", "nesk-icon", c.exec,
                           false};
        EXPECT_EQ(execArguments(entry, url), c.arguments);
    }
    EXPECT_EQ(activationObjectPath("org.nesk.Down-Load"), "/org/nesk/Down_Load");
}

// A handler program that records each run's arguments.
class RecordingHandler {
  public:
    RecordingHandler() {
        fs::create_directories(dir_.path() / "runs");
        test::writeFile(program(),
                        "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/runs/.$$\"\n"
                        "mv \"$(dirname \"$0\")/runs/.$$\" \"$(dirname \"$0\")/runs/$$\"\n",
                        fs::perms::owner_all);
    }
    fs::path program() const { return dir_.path() / "nesk-handler"; }
    // Each run's arguments, once `count` are there or the wait is over.
    std::vector<std::vector<std::string>> runs(std::size_t count,
                                               std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<std::vector<std::string>> found;
            for (const auto& entry : fs::directory_iterator(dir_.path() / "runs")) {
                if (entry.path().filename().string().starts_with(".")) {
                    continue;
                }
                std::vector<std::string> arguments;
                const std::string text = test::contentsOf(entry.path());
                for (std::size_t start = 0; start < text.size();) {
                    const auto end = text.find('\0', start);
                    arguments.push_back(text.substr(start, end - start));
                    start = end + 1;
                }
                found.push_back(std::move(arguments));
            }
            if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) {
                return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    test::TempDir dir_;
};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A user's desktop in a temporary home, with the real xdg-utils on PATH.
class Desktop {
  public:
    explicit Desktop(const Env& env) {
        const auto& root = dir_.path();
        set("HOME", root.string());
        set("XDG_CONFIG_HOME", (root / "config").string());
        set("XDG_CONFIG_DIRS", (root / "etc").string());
        set("XDG_DATA_HOME", (root / "data").string());
        set("XDG_DATA_DIRS", (root / "usr").string());
        set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string());
        set("PATH", "/usr/bin:/bin");
        for (const char* name : {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                                 "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                                 "DESKTOP_SESSION", "DISPLAY", "WAYLAND_DISPLAY"}) {
            set(name, std::nullopt);
        }
        for (const auto& [name, value] : env) {
            set(name, value);
        }
    }
    void write(const std::string& relative, const std::string& text) const {
        test::writeFile(dir_.path() / relative, text);
    }

  private:
    void set(const std::string& name, std::optional<std::string> value) {
        vars_.push_back(std::make_unique<ScopedEnvVar>(name, std::move(value)));
    }
    test::TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnvVar>> vars_;
};

std::string handlerEntry(const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=Nesk\nExec=" + exec +
           "\nMimeType=x-scheme-handler/nesk;\n" + extra;
}

// Where xdg-open fails silently (GNOME's gio without mimeinfo.cache, KDE without kde-open5 or
// with Plasma 6's variables, no display), the host's own launch reaches the handler once.
TEST(DesktopEntryLaunch, TheHandlerOpensOnceOnEveryDesktop) {
    if (!findOnPath("xdg-mime")) {
        GTEST_SKIP() << "xdg-mime is not installed (package xdg-utils)";
    }
    struct Case {
        const char* name;
        Env env;
        const char* file;  // where the desktop file lies
        bool asDefault;    // and whether mimeapps.list names it
    };
    const Case cases[] = {
        {"GNOME, in the user's applications, no default, no cache",
         {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"DISPLAY", ":99"}},
         "data/applications/nesk.desktop",
         false},
        {"GNOME, in the system's applications", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
         "usr/applications/nesk.desktop", false},
        {"GNOME, in a subfolder", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
         "usr/applications/vendor/nesk.desktop", false},
        {"KDE 5 without kde-open5",
         {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_FULL_SESSION", "true"},
          {"KDE_SESSION_VERSION", "5"}},
         "data/applications/nesk.desktop",
         false},
        {"Plasma 6",
         {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_FULL_SESSION", "true"},
          {"KDE_SESSION_VERSION", "6"}},
         "data/applications/nesk.desktop",
         true},
        {"KDE without KDE_SESSION_VERSION",
         {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_FULL_SESSION", "true"}},
         "data/applications/nesk.desktop",
         false},
        {"a bare window manager", {{"DISPLAY", ":99"}}, "data/applications/nesk.desktop", true},
        {"no display at all", {}, "data/applications/nesk.desktop", false},
        {"XFCE, default in mimeapps.list", {{"XDG_CURRENT_DESKTOP", "XFCE"}},
         "usr/applications/nesk.desktop", true},
    };
    const std::string url = "nesk://add?url=https%3A%2F%2Fh%2Fa.zip";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler handler;
        Desktop desktop(c.env);
        desktop.write(c.file, handlerEntry(handler.program().string() + " %u"));
        if (c.asDefault) {
            const std::string id = fs::path(c.file).filename().string();
            desktop.write("config/mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/nesk=" + id + "\n");
        }
        test::RecordingLogSink log;
        EXPECT_TRUE(Workspace::makeDesktopWorkspace()->openURL(boost::urls::url(url)))
            << testing::PrintToString(log.errors());
        const auto runs = handler.runs(1, std::chrono::seconds(10));
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], std::vector<std::string>{url});
        EXPECT_TRUE(handler.runs(2, std::chrono::milliseconds(200)).size() == 1u);
        EXPECT_TRUE(log.errors().empty()) << testing::PrintToString(log.errors());
    }
}

// The causes a link is not opened for, each named.
TEST(DesktopEntryLaunch, ALinkNotOpenedIsLoggedWithItsCause) {
    struct Case {
        const char* name;
        std::string entry;  // empty: no desktop file at all
        std::string error;
    };
    const Case cases[] = {
        {"no handler", "", "Link not opened: no application is registered for %s links|nesk"},
        {"its program missing", handlerEntry("/nonexistent/nesk-app %u"),
         "Link not opened: the program of nesk.desktop, the handler of nesk links, is not "
         "installed: /nonexistent/nesk-app"},
        {"its program missing from PATH", handlerEntry("nesk-app-not-installed %u"),
         "Link not opened: the program of nesk.desktop, the handler of nesk links, is not "
         "installed: nesk-app-not-installed"},
        {"an Exec that breaks the rules", handlerEntry("/bin/true %u \"unclosed"),
         "Link not opened: nesk.desktop was not started by Exec: its Exec line breaks the "
         "desktop-entry rules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop(Env{{"DISPLAY", ":99"}});
        if (!c.entry.empty()) {
            desktop.write("data/applications/nesk.desktop", c.entry);
        }
        test::RecordingLogSink log;
        EXPECT_FALSE(Workspace::makeDesktopWorkspace()->openURL(boost::urls::url("nesk://add?url=x")));
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
    }
}

// org.freedesktop.Application on a bus of the test's own, recording the URIs it is opened with.
class ActivatableApplication {
  public:
    ActivatableApplication(const std::string& address, const std::string& name) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_add_object(bus_, &slot_, activationObjectPath(name).c_str(), &onMessage,
                              this) < 0 ||
            sd_bus_request_name(bus_, name.c_str(), 0) < 0) {
            return;
        }
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) == 0) {
                    sd_bus_wait(bus_, 20'000);
                }
            }
        });
    }
    ~ActivatableApplication() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    std::vector<std::vector<std::string>> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<ActivatableApplication*>(userdata);
        if (sd_bus_message_is_method_call(message, "org.freedesktop.Application", "Open") <= 0) {
            return 0;
        }
        char** uris = nullptr;
        if (sd_bus_message_read_strv(message, &uris) < 0) {
            return -EINVAL;
        }
        std::vector<std::string> got;
        for (char** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
            got.emplace_back(*uri);
            free(*uri);
        }
        free(uris);
        {
            std::lock_guard lock(self->mutex_);
            self->opened_.push_back(std::move(got));
        }
        return sd_bus_reply_method_return(message, "");
    }

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> opened_;
    std::thread thread_;
};

// A DBusActivatable handler is opened over the bus, the URL on no command line; where nothing
// can be activated under its name, its Exec line is the way, as the rules keep it for.
TEST(DesktopEntryLaunch, ADBusActivatableHandlerIsOpenedOverTheBus) {
    const std::string url = "nesk://add?url=https%3A%2F%2Fh%2Fsigned%3Ftoken%3Dsecret";
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served ? "the application serves its name" : "nothing has its name");
        test::PrivateSessionBus bus;
        ASSERT_FALSE(bus.address().empty());
        std::optional<ActivatableApplication> application;
        if (served) {
            application.emplace(bus.address(), "org.nesk.Handler");
            ASSERT_TRUE(application->ready());
        }
        RecordingHandler handler;
        Desktop desktop(Env{{"DISPLAY", ":99"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        desktop.write("data/applications/org.nesk.Handler.desktop",
                      handlerEntry(handler.program().string() + " %u", "DBusActivatable=true\n"));
        test::RecordingLogSink log;
        EXPECT_TRUE(Workspace::makeDesktopWorkspace()->openURL(boost::urls::url(url)))
            << testing::PrintToString(log.errors());
        if (served) {
            EXPECT_EQ(application->opened(), std::vector<std::vector<std::string>>{{url}});
            EXPECT_TRUE(handler.runs(1, std::chrono::milliseconds(300)).empty());
        } else {
            const auto runs = handler.runs(1, std::chrono::seconds(10));
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0], std::vector<std::string>{url});
        }
    }
}

}  // namespace
}  // namespace nesk::platform
