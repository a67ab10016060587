// SPDX-License-Identifier: MIT
#include "support/real_portal.hpp"

#include "platform/system/file_system.hpp"
#include "support/fake_opener.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nesk::test {
namespace {

namespace fs = std::filesystem;

// Runs the installed desktop portal, its GTK backend and its permission store on a private bus and
// a virtual X display, with every handler replaced by a script that logs what it was asked to
// open. The constructor lays out a home, service files and desktop entries under a temporary
// directory, then starts Xvfb, the bus and the portal in that order, because each needs the one
// before. A test then drives the chooser through xdotool, reads the log with waitForOpenings() and
// asks the store over D-Bus what it remembered. The first failure text of the setup is kept, and
// an empty one means the portal is up.
const fs::path kSystemServices = "/usr/share/dbus-1/services";
// The portal, the backend whose chooser it shows, and the store where it keeps the user's
// choices.
constexpr std::array<const char*, 3> kServices = {
    "org.freedesktop.portal.Desktop",
    "org.freedesktop.impl.portal.desktop.gtk",
    "org.freedesktop.impl.portal.PermissionStore",
};
// The chooser's windows; the backend also keeps an unmapped one of its own.
const std::string kChooserClass = "xdg-desktop-portal-gtk";

// The Exec line of a system bus service file, or empty.
std::string serviceProgram(const std::string& name) {
    // A file that cannot be opened yields no lines, so it ends in the same empty result as one
    // without an Exec line. The five characters cut off are "Exec=": "Exec=/usr/libexec/x" gives
    // "/usr/libexec/x".
    std::ifstream file(kSystemServices / (name + ".service"));
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with("Exec=")) {
            return line.substr(5);
        }
    }
    return {};
}

// sd-bus returns a negative errno, hence the sign change for strerror(). The error's own message
// is preferred when the call filled one in, as it says more than the number.
std::string callFailure(const char* what, const sd_bus_error& error, int code) {
    return std::string(what) + ": " +
           (error.message != nullptr ? error.message : std::strerror(-code));
}

// Starts the portal (the product never starts it on demand) and checks it serves OpenURI,
// which it does only with a backend for its chooser. Empty on success.
std::string startPortal(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return "no sd-bus";
    }
    std::string failure;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int code = 0;
    // The timeout is in microseconds, so a call may take 60 s, which leaves a slow service time to
    // start. Address, client role and timeout are set before sd_bus_start(), which opens the
    // connection; the client role makes it introduce itself to the daemon with Hello.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_set_method_call_timeout(bus, 60'000'000) < 0 || sd_bus_start(bus) < 0) {
        failure = "cannot connect to the test bus";
    } else if ((code = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "StartServiceByName", &error,
                                          &reply, "su", kServices[0], 0U)) < 0) {
        failure = callFailure("the portal did not start", error, code);
    } else {
        // sd_bus_message_unref() returns null, so the second call starts with an empty reply, and
        // the release at the end is right whether that call fills it or fails.
        reply = sd_bus_message_unref(reply);
        // Owning the name does not prove that the interface is there, so a property of OpenURI
        // itself is read; the call fails when the object does not export it.
        if ((code = sd_bus_call_method(bus, kServices[0], "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.DBus.Properties", "Get", &error, &reply,
                                       "ss", "org.freedesktop.portal.OpenURI", "version")) < 0) {
            failure = callFailure("the portal serves no OpenURI", error, code);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return failure;
}

void writeExecutable(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before it becomes executable.
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

// Returns the first thing found missing, or an empty string when all is there. The whole Exec
// value is taken as a path, the same form stopServices() compares with the running executables.
std::string realPortalMissing() {
    for (const char* name : kServices) {
        const std::string program = serviceProgram(name);
        if (program.empty()) {
            return std::string("no bus service file for ") + name + " in " +
                   kSystemServices.string();
        }
        if (!fs::exists(program)) {
            return program + " is not installed";
        }
    }
    for (const char* program : {"Xvfb", "xdotool"}) {
        if (!platform::findOnPath(program)) {
            return std::string(program) + " is not installed";
        }
    }
    return {};
}

void startRealPortalOrSkip(std::optional<RealDesktopPortal>& portal,
                           const std::vector<std::string>& handlers,
                           const std::optional<std::string>& defaultHandler) {
    // Both GTEST_SKIP and ASSERT_EQ return from this function only. After a skip the optional is
    // left as it was, so the caller has to look at the test's state before it uses the portal.
    if (const std::string missing = realPortalMissing(); !missing.empty()) {
        GTEST_SKIP() << "the real desktop portal cannot run here: " << missing;
    }
    portal.emplace(handlers, defaultHandler);
    ASSERT_EQ(portal->failure(), "");
}

RealDesktopPortal::RealDesktopPortal(const std::vector<std::string>& handlers,
                                     const std::optional<std::string>& defaultHandler) {
    const fs::path root = dir_.path();
    for (const char* sub :
         {"services", "home", "data/applications", "config", "cache", "state", "runtime"}) {
        fs::create_directories(root / sub);
    }
    // A runtime directory is expected to be accessible to its owner alone.
    fs::permissions(root / "runtime", fs::perms::owner_all);

    // Only these three can be activated on the test's bus, each as its system file starts it.
    for (const char* name : kServices) {
        std::ofstream(root / "services" / (std::string(name) + ".service"))
            << "[D-BUS Service]\nName=" << name << "\nExec=" << serviceProgram(name) << "\n";
    }

    // Each handler records its desktop id and the link it was given.
    const fs::path recorder = root / "handler";
    // The desktop entry passes the id as $1 and the link, through %u, as $2. An entry "first"
    // opened with nesk:abc appends the line "first nesk:abc", which waitForOpenings() splits
    // again. Appending keeps earlier openings.
    writeExecutable(recorder, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" +
                                  (root / "openings").string() + "'\n");
    // This is the index by which the handlers of a scheme are looked up, so the entries written
    // below must be listed in it too. Handlers "first" and "second" give
    // x-scheme-handler/nesk=first.desktop;second.desktop; in that order.
    std::string cache = "[MIME Cache]\nx-scheme-handler/nesk=";
    for (const std::string& id : handlers) {
        std::ofstream(root / "data/applications" / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << recorder.string()
            << " " << id << " %u\nMimeType=x-scheme-handler/nesk;\nNoDisplay=true\n";
        cache += id + ".desktop;";
    }
    std::ofstream(root / "data/applications/mimeinfo.cache") << cache << "\n";
    // The system's data (schemas, icons, the MIME database) without its applications: a nesk:
    // handler installed on the machine would be one more in the chooser.
    const fs::path system = root / "system";
    fs::create_directories(system);
    for (const auto& entry : fs::directory_iterator("/usr/share")) {
        if (entry.path().filename() != "applications") {
            fs::create_directory_symlink(entry.path(), system / entry.path().filename());
        }
    }
    // Without a default handler the file is not written at all, so this configuration names none.
    if (defaultHandler) {
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/nesk=" << *defaultHandler << ".desktop\n";
    }

    try {
        // With -displayfd 1 the server picks a free display number and prints it on its standard
        // output, so parallel runs need not agree on one. A printed 7 becomes ":7".
        display_ = std::make_unique<CapturedChild>(
            "Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                     "1024x768x24"},
            EnvironmentChanges{}, "/dev/null", SIGTERM);
    } catch (const std::exception& error) {
        failure_ = std::string("Xvfb did not start: ") + error.what();
    }
    // It prints its display's number once it takes clients.
    if (display_) {
        if (const auto number = display_->readLine(std::chrono::seconds(30))) {
            displayName_ = ":" + *number;
        } else {
            failure_ = "Xvfb named no display";
        }
    }

    // What the portal and its backend see: this display, a GNOME session (whose backend is the
    // GTK one), and the test's own home, applications and choices; GSettings in memory.
    const std::string data = (root / "data").string();
    bus_ = std::make_unique<PrivateSessionBus>(
        root / "services", EnvironmentChanges{{"DISPLAY", displayName_},
                                              {"XDG_CURRENT_DESKTOP", "GNOME"},
                                              {"XDG_SESSION_TYPE", "x11"},
                                              {"WAYLAND_DISPLAY", std::nullopt},
                                              {"HOME", (root / "home").string()},
                                              {"XDG_DATA_HOME", data},
                                              {"XDG_DATA_DIRS", system.string()},
                                              {"XDG_CONFIG_HOME", (root / "config").string()},
                                              {"XDG_CONFIG_DIRS", "/etc/xdg"},
                                              {"XDG_CACHE_HOME", (root / "cache").string()},
                                              {"XDG_STATE_HOME", (root / "state").string()},
                                              {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                              {"GSETTINGS_BACKEND", "memory"},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"GTK_A11Y", "none"}});
    // A display failure is reported only here, after the bus was made; returning now keeps that
    // first reason from being overwritten and starts no portal without a display.
    if (!failure_.empty()) {
        return;
    }
    if (bus_->address().empty()) {
        failure_ = "the test's dbus-daemon did not start";
        return;
    }
    failure_ = startPortal(bus_->address());
}

RealDesktopPortal::~RealDesktopPortal() {
    // The services are found by the bus's address, so they are stopped while the bus object still
    // exists. The display goes last, since they are its clients.
    stopServices();
    bus_.reset();
    display_.reset();
}

// The services the bus started for this test: it leaves them running when it goes.
void RealDesktopPortal::stopServices() {
    if (!bus_ || bus_->address().empty()) {
        return;
    }
    std::vector<std::string> programs;
    for (const char* name : kServices) {
        programs.push_back(serviceProgram(name));
    }
    // As in environ, the entry ends with a NUL, so a longer address that starts with ours does not
    // match.
    const std::string onOurBus = "DBUS_SESSION_BUS_ADDRESS=" + bus_->address() + '\0';
    std::vector<pid_t> ours;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // With an error code, entries that are no process, or whose link cannot be read, are
        // passed over instead of throwing.
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (error || std::find(programs.begin(), programs.end(), exe.string()) == programs.end()) {
            continue;
        }
        // Matching the executable alone would also hit the portal of the user's own session, so
        // the bus address must match too. Names such as "self" lead to the test's own executable
        // and were dropped above, which leaves std::stoi() with process ids.
        if (contentsOf(entry.path() / "environ").find(onOurBus) != std::string::npos) {
            ours.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
        }
    }
    // All are asked to end before any is waited for, so they shut down side by side. One that is
    // not gone after its 10 s wait is killed.
    for (const pid_t pid : ours) {
        ::kill(pid, SIGTERM);
    }
    for (const pid_t pid : ours) {
        if (waitUntilGone(pid, std::chrono::seconds(10)) != ProcessState::gone) {
            ::kill(pid, SIGKILL);
        }
    }
}

std::vector<HandlerOpening> RealDesktopPortal::waitForOpenings(std::size_t count,
                                                               std::chrono::seconds limit) const {
    // The log is read anew from its start on each round. At the deadline what was found is
    // returned, so the result may hold fewer than count, and also more if several openings arrived
    // together. A count of zero returns after one read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<HandlerOpening> openings;
        std::istringstream lines(contentsOf(dir_.path() / "openings"));
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            // The cut is at the first space: "first nesk:abc" gives "first" and "nesk:abc". A line
            // without one becomes the id with an empty link.
            openings.push_back(
                {line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)});
        }
        if (openings.size() >= count || std::chrono::steady_clock::now() > deadline) {
            return openings;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::string> RealDesktopPortal::runXdotool(const std::vector<std::string>& args,
                                                         std::chrono::seconds limit) {
    CapturedChild xdotool("xdotool", args, {{"DISPLAY", displayName_}});
    // Running out of time and a non-zero exit look alike to the caller. A search that matches no
    // window exits non-zero, which is why chooserShown() and pressInChooser() read an empty
    // optional as "no such window".
    if (!xdotool.readToEnd(limit) || xdotool.waitForExit(limit) != 0) {
        return std::nullopt;
    }
    return xdotool.output();
}

bool RealDesktopPortal::chooserShown() {
    return runXdotool({"search", "--onlyvisible", "--class", kChooserClass},
                      std::chrono::seconds(10))
        .has_value();
}

bool RealDesktopPortal::pressInChooser(const std::string& key, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string window;
    while (window.empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (const auto found = runXdotool({"search", "--onlyvisible", "--class", kChooserClass},
                                          std::chrono::seconds(10))) {
            // The search prints one window id per line; the first is the one followed from here
            // on.
            window = found->substr(0, found->find('\n'));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // A key pressed while the dialog is still being drawn can be lost: pressed again until
    // that window is gone.
    while (std::chrono::steady_clock::now() < deadline) {
        runXdotool({"windowfocus", "--sync", window}, std::chrono::seconds(10));
        runXdotool({"key", key}, std::chrono::seconds(10));
        // Up to 20 looks, 100 ms apart, give the dialog about two seconds or more to close before
        // the key is sent again. The deadline is checked between these rounds, so the last round
        // may run past it.
        for (int i = 0; i < 20; ++i) {
            const auto visible = runXdotool({"search", "--onlyvisible", "--class", kChooserClass},
                                            std::chrono::seconds(10));
            // The newlines on both sides make the comparison one of whole lines: window 12 is not
            // found in a list that holds only 123. No visible window at all also means it is gone.
            if (!visible || ("\n" + *visible).find("\n" + window + "\n") == std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return false;
}

std::map<std::string, std::string> RealDesktopPortal::rememberedChoices() const {
    std::map<std::string, std::string> choices;
    // The calls below are chained, so the first that fails skips the rest and the map stays empty.
    // A caller cannot tell that from a store with no entry. The pointers start as null because the
    // releases at the end run on every path.
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The store's entry: app id to [desktop id, times chosen, times before it stops asking].
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address().c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
        sd_bus_call_method(bus, kServices[2], "/org/freedesktop/impl/portal/PermissionStore",
                           "org.freedesktop.impl.portal.PermissionStore", "Lookup", &error, &reply,
                           "ss", "desktop-used-apps", "x-scheme-handler/nesk") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "{sas}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sas") > 0) {
            const char* app = nullptr;
            const char* chosen = nullptr;
            if (sd_bus_message_read(reply, "s", &app) < 0 ||
                sd_bus_message_enter_container(reply, 'a', "s") < 0 ||
                sd_bus_message_read(reply, "s", &chosen) < 0) {
                break;
            }
            // Both pointers lead into the reply, which is released below; the map's strings are
            // copies and outlive it.
            choices[app] = chosen;
            sd_bus_message_skip(reply, "as");
            sd_bus_message_exit_container(reply);
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return choices;
}

}  // namespace nesk::test
