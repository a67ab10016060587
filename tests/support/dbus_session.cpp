#include "support/dbus_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace nesk::test {

namespace {

// Reads up to the first newline, within `limit`.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

std::string text(const char* value) {
    return value != nullptr ? value : "";
}

}  // namespace

DbusSession::DbusSession() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string listen = "--address=unix:path=" + (directory_.path() / "bus").string();
    const char* argv[] = {"dbus-daemon",  "--session",         "--nofork", "--nopidfile",
                          listen.c_str(), "--print-address=3", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (directory_.path() / "daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr,
                                       const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        daemon_ = -1;
        throw std::runtime_error("dbus-daemon could not be started");
    }
    address_ = readLine(pipe[0], std::chrono::seconds(20));
    ::close(pipe[0]);
    if (address_.empty()) {
        std::ifstream said(log);
        const std::string reason((std::istreambuf_iterator<char>(said)), {});
        stop();
        throw std::runtime_error("dbus-daemon printed no address: " + reason);
    }
    environment_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

DbusSession::~DbusSession() {
    environment_.reset();
    stop();
}

void DbusSession::stop() {
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        int status = 0;
        while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
        }
        daemon_ = -1;
    }
}

SignalWatcher::SignalWatcher(const std::string& address, const std::string& interface) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
        throw std::runtime_error("cannot connect to the test bus");
    }
    const std::string rule = "type='signal',interface='" + interface + "'";
    const auto onSignal = [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        auto& seen = *static_cast<std::vector<ObservedSignal>*>(userdata);
        seen.push_back({text(sd_bus_message_get_path(message)),
                        text(sd_bus_message_get_interface(message)),
                        text(sd_bus_message_get_member(message)),
                        text(sd_bus_message_get_signature(message, 1))});
        return 0;
    };
    // The synchronous form returns once the bus has the rule.
    if (sd_bus_add_match(bus_, nullptr, rule.c_str(), onSignal, &seen_) < 0) {
        throw std::runtime_error("cannot add the signal match");
    }
}

SignalWatcher::~SignalWatcher() {
    sd_bus_flush_close_unref(bus_);
}

const std::vector<ObservedSignal>& SignalWatcher::waitFor(std::size_t count,
                                                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.size() < count) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            break;
        }
        if (processed > 0) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count())) < 0) {
            break;
        }
    }
    return seen_;
}

}  // namespace nesk::test
