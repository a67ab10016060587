// SPDX-License-Identifier: MIT
// nesk-bridge: the native-messaging host a browser starts, and a few commands for people.
#include "build_settings.hpp"
#include "build_version.hpp"
#include "endpoint/safari_web_extension_handler.hpp"
#include "host/native_messaging_host.hpp"
#include "host/send_command.hpp"
#include "platform/desktop/desktop_entry_launch.hpp"
#include "platform/desktop/portal_holder.hpp"
#include "platform/system/descriptor.hpp"
#include "platform/system/exit_status.hpp"
#include "setup/doctor/doctor.hpp"
#include "setup/install/install_command.hpp"
#include "setup/install/manifest_command.hpp"
#include "setup/install/uninstall_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  nesk-bridge                       speak native messaging on stdin/stdout (as a browser\n"
    "                                    starts it: Chromium passes chrome-extension://ID/,\n"
    "                                    Firefox the manifest path and the extension id)\n"
    "  nesk-bridge send JSON             send one message, print the reply; why it failed goes\n"
    "                                    to stderr\n"
    "  nesk-bridge install [--system] [--browser NAME]... [--extension-id ID]...\n"
    "                      [--manifest-dir DIR --family chromium|firefox] [--host-path PATH]\n"
    "                      [--dry-run]\n"
    "                                    write the host manifest for the browsers found\n"
    "  nesk-bridge uninstall [--system] [--browser NAME]...\n"
    "                        [--manifest-dir DIR --family chromium|firefox] [--dry-run]\n"
    "                                    remove our host manifests\n"
    "  nesk-bridge manifest --family chromium|firefox [--extension-id ID]... [--host-path PATH]\n"
    "                                    print the host manifest, for packaging scripts\n"
    "  nesk-bridge doctor [--json] [--manifest-dir DIR --family chromium|firefox]\n"
    "                                    check what the bridge needs, say what to fix\n"
    "  nesk-bridge --version | --help\n"
    "\n"
    "Environment:\n"
    "  NESK_LOG_DEBUG=1      also log each received message (debug level)\n"
    "  NESK_LOG_PRIVATE=1    show the private arguments of log lines (URLs, cookies, reasons)\n"
    "  HOME, XDG_CONFIG_HOME, XDG_DATA_HOME\n"
    "                        where browsers' folders and the pending-download list are found\n"
    "  DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR\n"
    "                        the session bus the Nesk application is told on\n"
    "  DESTDIR               install --system: a staging root the manifests are written below\n"
    "  PATH                  where xdg-mime, the handler's program and xdg-open are found\n"
    "\n"
    "Exit status:\n"
    "  0  success (send: the reply holds no \"error\")\n"
    "  1  failure: send's reply is an error; install wrote nothing; doctor found a broken set-up\n"
    "  2  usage error\n"
    "  3  doctor: the set-up is sound, only the Nesk application is not answering\n"
    "\n"
    "Logs go to the journal when one listens (journalctl -t nesk-bridge); else errors go to the\n"
    "system log (/dev/log), and debug lines and what it refuses to stderr.\n";

void printUnknownCommand(std::string_view word) {
    const std::string name(nesk::settings::kProgramName);
    nesk::platform::printTo(STDERR_FILENO, name + ": unknown command '" + std::string(word) +
                                               "'\nRun '" + name + " --help' for the commands.\n");
}

void print(int fd, std::string_view text) {
    nesk::platform::printTo(fd, text);
}

// Browsers start a host with the caller's origin (Chromium) or the manifest path and the
// extension id (Firefox); with no arguments, a pipe on stdin means the same.
bool startedByBrowser(const std::vector<std::string_view>& args) {
    if (args.empty()) {
        return isatty(STDIN_FILENO) == 0;
    }
    if (args.front().starts_with("chrome-extension://")) {
        return true;
    }
    return args.size() == 2 && args.front().ends_with(".json");
}

// The set-up commands, by the word that names them; their options are setup/install's table.
struct SetUpCommand {
    std::string_view name;
    int (*run)(std::span<const std::string_view> args, std::string_view invokedAs);
};

constexpr SetUpCommand kSetUpCommands[] = {
    {"install",
     [](std::span<const std::string_view> args, std::string_view invokedAs) {
         return nesk::setup::runInstallCommand(args, invokedAs, STDOUT_FILENO, STDERR_FILENO);
     }},
    {"uninstall",
     [](std::span<const std::string_view> args, std::string_view) {
         return nesk::setup::runUninstallCommand(args, STDOUT_FILENO, STDERR_FILENO);
     }},
    {"manifest",
     [](std::span<const std::string_view> args, std::string_view invokedAs) {
         return nesk::setup::runManifestCommand(args, invokedAs, STDOUT_FILENO, STDERR_FILENO);
     }},
    {"doctor",
     [](std::span<const std::string_view> args, std::string_view invokedAs) {
         return nesk::setup::runDoctorCommand(args, invokedAs, STDOUT_FILENO, STDERR_FILENO);
     }},
};

const SetUpCommand* setUpCommandNamed(std::string_view word) {
    for (const auto& command : kSetUpCommands) {
        if (command.name == word) {
            return &command;
        }
    }
    return nullptr;
}

// Only the frame writer may reach the browser's pipe: fd 1 becomes a copy of stderr, so a
// stray print of ours, a library's or a child's cannot break the framing.
nesk::platform::UniqueFd takeStdoutAside() {
    nesk::platform::UniqueFd frames(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);

    // The host started again to hold a request left with the user; not for people.
    if (!args.empty() && args[0] == nesk::platform::kPortalHolderFlag) {
        std::signal(SIGPIPE, SIG_IGN);
        return nesk::platform::runPortalHolder(std::span(args).subspan(1));
    }
    // The host started again to start an application detached from it.
    if (!args.empty() && args[0] == nesk::platform::kDetachedLaunchFlag) {
        return nesk::platform::runDetachedLaunch(std::span(args).subspan(1));
    }
    if (startedByBrowser(args)) {
        nesk::host::prepareSignals();
        return nesk::host::runNativeMessaging(STDIN_FILENO, takeStdoutAside(),
                                              nesk::endpoint::SafariWebExtensionHandler::init());
    }
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
        print(STDOUT_FILENO, std::string(nesk::settings::kProgramName) + " " +
                                 std::string(nesk::settings::kVersion) + "\n");
        return nesk::platform::kExitSuccess;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        print(STDOUT_FILENO, kUsage);
        return nesk::platform::kExitSuccess;
    }
    if (!args.empty() && args[0] == "send") {
        if (args.size() != 2) {
            const std::string send = std::string(nesk::settings::kProgramName) + " send";
            print(STDERR_FILENO,
                  send + ": give one JSON message, e.g. " + send + " '{\"action\":\"ping\"}'\n");
            return nesk::platform::kExitUsage;
        }
        std::signal(SIGPIPE, SIG_IGN);
        return nesk::host::runSendCommand(args[1], STDOUT_FILENO, STDERR_FILENO);
    }
    if (const SetUpCommand* command = setUpCommandNamed(args.empty() ? "" : args[0])) {
        std::signal(SIGPIPE, SIG_IGN);
        const std::span<const std::string_view> rest(args.begin() + 1, args.end());
        // The path it was run by decides what manifests name.
        return command->run(rest, argc > 0 ? argv[0] : "");
    }
    if (args.empty()) {
        print(STDERR_FILENO, kUsage);
    } else {
        printUnknownCommand(args[0]);
    }
    return nesk::platform::kExitUsage;
}
