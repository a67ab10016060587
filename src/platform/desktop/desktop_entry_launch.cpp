// SPDX-License-Identifier: MIT
// D-Bus activation and the detached Exec launch of a desktop entry.
#include "platform/desktop/desktop_entry_launch.hpp"

#include "platform/bus/dbus_connection.hpp"
#include "platform/desktop/helper_program.hpp"
#include "platform/system/detached_spawn.hpp"
#include "platform/system/file_system.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace nesk::platform {
namespace {

// The helper only starts the program and exits: milliseconds, unless the machine is starved.
constexpr auto kLongestHelperRun = std::chrono::seconds(5);

enum class Activation { launched, failed, noAnswer };

Activation activate(const DesktopEntry& entry, std::string_view url, std::string& failure) {
    auto bus = DBusConnection::open(sessionBusAddresses(),
                                    std::chrono::steady_clock::now() + kActivationLimit);
    if (!bus || !bus->uniqueName()) {
        failure = "no session bus answered";
        return Activation::failed;
    }
    const std::string name = activationBusName(entry);
    DBusMethodCall open;
    open.destination = name;
    open.path = activationObjectPath(name);
    open.interface = "org.freedesktop.Application";
    open.member = "Open";
    open.allowAutoStart = true;  // what activation is
    open.body.appendStringArray({url});
    open.body.appendEmptyVariantDict();  // platform data
    const auto reply = bus->awaitReply(bus->queueCall(open));
    if (!reply) {
        failure = "it did not answer D-Bus activation within " +
                  std::to_string(kActivationLimit.count()) + " s";
        return Activation::noAnswer;
    }
    if (reply->isError) {
        failure = "D-Bus activation failed (" + reply->errorName + ")";
        return Activation::failed;
    }
    return Activation::launched;
}

bool programInstalled(const std::string& program) {
    return program.find('/') != std::string::npos ? isExecutableFile(program)
                                                  : findOnPath(program).has_value();
}

// The helper's exit status: 0 started, else the errno; none when it did not end in time.
std::optional<int> waitForHelper(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kLongestHelperRun;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
        }
        if (done < 0 && errno != EINTR) {
            return ECHILD;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;  // left to init once we exit
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LaunchResult runExec(const DesktopEntry& entry, std::string_view url) {
    LaunchResult result{false, "Exec", ""};
    const auto arguments = execArguments(entry, url);
    if (!arguments) {
        result.failure = "its Exec line breaks the desktop-entry rules";
        return result;
    }
    if (!programInstalled(arguments->front())) {
        result.failure = "its program " + arguments->front() + " is not installed";
        return result;
    }
    std::vector<std::string> helper{helperProgram(), std::string(kDetachedLaunchFlag)};
    helper.insert(helper.end(), arguments->begin(), arguments->end());
    pid_t pid = -1;
    if (const int error = spawnDetached(helper, pid); error != 0) {
        result.failure = "no process could be started (" + std::string(std::strerror(error)) + ")";
        return result;
    }
    const auto status = waitForHelper(pid);
    if (!status) {
        result.failure =
            "starting it did not finish within " + std::to_string(kLongestHelperRun.count()) + " s";
    } else if (*status != 0) {
        result.failure = arguments->front() + " could not be started (" +
                         std::string(std::strerror(*status)) + ")";
    } else {
        result.launched = true;
    }
    return result;
}

}  // namespace

LaunchResult launchDesktopEntry(const DesktopEntry& entry, std::string_view url) {
    if (entry.dbusActivatable) {
        std::string failure;
        switch (activate(entry, url, failure)) {
            case Activation::launched:
                return {true, "D-Bus activation", ""};
            case Activation::noAnswer:
                // It may still open the link: starting it again could open it twice.
                return {false, "D-Bus activation", failure};
            case Activation::failed:
                break;
        }
        // The rules keep Exec in such an entry for launchers without activation.
        if (entry.exec.empty()) {
            return {false, "D-Bus activation", failure};
        }
        auto viaExec = runExec(entry, url);
        if (!viaExec.launched) {
            viaExec.failure = failure + "; " + viaExec.failure;
        }
        return viaExec;
    }
    return runExec(entry, url);
}

int runDetachedLaunch(std::span<const std::string_view> args) {
    if (args.empty()) {
        return EINVAL;
    }
    const std::vector<std::string> argv(args.begin(), args.end());
    pid_t pid = -1;
    const int error = spawnDetached(argv, pid);
    return error == 0 ? 0 : (error & 0xff);
}

}  // namespace nesk::platform
