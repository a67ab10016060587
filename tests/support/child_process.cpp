// SPDX-License-Identifier: MIT
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <thread>

namespace nesk::test {

using namespace std::chrono_literals;

namespace {

// Strings and the null-terminated pointer array over them that posix_spawn takes.
class CStringArray {
  public:
    explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
        for (auto& text : strings_) {
            pointers_.push_back(text.data());
        }
        pointers_.push_back(nullptr);
    }
    CStringArray(const CStringArray&) = delete;
    CStringArray& operator=(const CStringArray&) = delete;
    char* const* get() const { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

CStringArray argumentVector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    return CStringArray(std::move(strings));
}

// This process's environment with each change applied: a value sets, none removes.
CStringArray environmentWith(const EnvironmentChanges& changes) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            merged[key] = *value;
        } else {
            merged.erase(key);
        }
    }
    std::vector<std::string> strings;
    for (const auto& [key, value] : merged) {
        strings.push_back(key + "=" + value);
    }
    return CStringArray(std::move(strings));
}

void giveStream(posix_spawn_file_actions_t& actions, int fd, int target, int nullFlags) {
    if (fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullFlags, 0);
    }
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const EnvironmentChanges& env, StandardStreams streams, int stopSignal)
    : stopSignal_(stopSignal) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    giveStream(actions, streams.input, 0, O_RDONLY);
    giveStream(actions, streams.output, 1, O_WRONLY);
    giveStream(actions, streams.error, 2, O_WRONLY);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const auto argv = argumentVector(program, args);
    const auto envp = environmentWith(env);
    const int rc =
        posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + program);
    }
}

Child::~Child() {
    if (!status_) {
        kill(pid_, stopSignal_);
        waitpid(pid_, nullptr, 0);
    }
}

void Child::signal(int number) {
    if (!status_) {
        kill(pid_, number);
    }
}

std::optional<int> Child::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    return status_;
}

CapturedChild::CapturedChild(std::string program, std::vector<std::string> args,
                             const EnvironmentChanges& env, const std::string& inputPath,
                             int stopSignal) {
    const int input = open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out[2], err[2];
    if (input < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot set up the streams of " + program);
    }
    out_ = out[0];
    err_ = err[0];
    try {
        child_.emplace(program, args, env, StandardStreams{input, out[1], err[1]}, stopSignal);
    } catch (...) {
        for (int fd : {input, out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        throw;
    }
    for (int fd : {input, out[1], err[1]}) {
        close(fd);
    }
}

CapturedChild::~CapturedChild() {
    child_.reset();
    for (int fd : {out_, err_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Reads what is ready on either pipe; false when both ended or the deadline passed.
bool CapturedChild::pump(std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> fds;
    for (int fd : {out_, err_}) {
        if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0 ||
        poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
        return false;
    }
    for (const auto& ready : fds) {
        if (ready.revents == 0) {
            continue;
        }
        char chunk[8192];
        const ssize_t n = read(ready.fd, chunk, sizeof(chunk));
        int& fd = ready.fd == out_ ? out_ : err_;
        if (n <= 0) {
            close(fd);
            fd = -1;
            continue;
        }
        (ready.fd == out_ ? output_ : errors_).append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> CapturedChild::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto end = output_.find('\n', lineStart_);
        if (end != std::string::npos) {
            std::string line = output_.substr(lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            return line;
        }
        if (out_ < 0 || !pump(deadline)) {
            return std::nullopt;
        }
    }
}

bool CapturedChild::readToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_ >= 0 || err_ >= 0) {
        if (!pump(deadline)) {
            return false;
        }
    }
    return true;
}

CommandResult runBridge(std::vector<std::string> args, const EnvironmentChanges& env) {
    CapturedChild child(NESK_BRIDGE_BINARY, std::move(args), env);
    CommandResult result;
    if (child.readToEnd(60s)) {
        result.status = child.waitForExit(10s).value_or(-1);
    }
    result.output = child.output();
    result.errors = child.errors();
    return result;
}

}  // namespace nesk::test
