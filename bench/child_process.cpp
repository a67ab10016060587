// SPDX-License-Identifier: MIT
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

extern char** environ;

namespace nesk::bench {

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        if (!changes.contains(name)) {
            result.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        result.push_back(name + "=" + value);
    }
    return result;
}

Child::~Child() {
    if (pid_ > 0) {
        wait(std::chrono::milliseconds(0));
    }
    release();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0) {
            wait(std::chrono::milliseconds(0));
        }
        release();
        pid_ = std::exchange(other.pid_, -1);
        input_ = std::exchange(other.input_, -1);
        output_ = std::exchange(other.output_, -1);
    }
    return *this;
}

void Child::release() {
    closeInput();
    if (output_ >= 0) {
        close(output_);
        output_ = -1;
    }
}

void Child::closeInput() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

std::optional<Child> Child::spawn(const SpawnSpec& launch) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return std::nullopt;
    }
    if (launch.preloadedInput) {
        // Pipe buffers hold 64 KiB: far more than any frame the benchmarks send.
        const auto& bytes = *launch.preloadedInput;
        const bool written =
            write(in[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(in[1]);
        in[1] = -1;
        if (!written) {
            close(in[0]);
            close(out[0]);
            close(out[1]);
            return std::nullopt;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (launch.errorsTo >= 0) {
        posix_spawn_file_actions_adddup2(&actions, launch.errorsTo, 2);
    }
    if (launch.passFd >= 0) {
        // dup2 onto itself clears close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, launch.passFd, launch.passFd);
    }
    std::vector<char*> argv;
    for (const auto& arg : launch.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : launch.environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                                  launch.environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (error != 0) {
        std::fprintf(stderr, "nesk-bench: cannot start %s: %s\n", argv[0], std::strerror(error));
        if (in[1] >= 0) {
            close(in[1]);
        }
        close(out[0]);
        return std::nullopt;
    }
    Child child;
    child.pid_ = pid;
    child.input_ = in[1];
    child.output_ = out[0];
    return child;
}

Child::Exit Child::wait(std::chrono::milliseconds timeout) {
    Exit exit;
    if (pid_ <= 0) {
        return exit;
    }
    // A pidfd turns readable when the child ends, so the wait ends the moment it does, and a
    // hung child cannot hang the run.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd watch{pidfd, POLLIN, 0};
        int ready;
        while ((ready = poll(&watch, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
        }
        close(pidfd);
        if (ready == 0) {
            kill(pid_, SIGKILL);
        }
    }
    while (wait4(pid_, &exit.status, 0, &exit.usage) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return exit;
}

std::optional<long> Child::statusKiB(const char* field) const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/status";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::optional<long> value;
    char line[256];
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return value;
}

ErrorDrain::ErrorDrain() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    read_ = ends[0];
    write_ = ends[1];
    stop_ = eventfd(0, EFD_CLOEXEC);
    reader_ = std::thread([this] {
        char chunk[16 * 1024];
        pollfd watch[2] = {{read_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (poll(watch, 2, -1) < 0 && errno == EINTR) {
                continue;
            }
            if ((watch[1].revents & POLLIN) != 0) {
                return;
            }
            const ssize_t n = read(read_, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            bytes_ += static_cast<std::size_t>(n);
        }
    });
}

ErrorDrain::~ErrorDrain() {
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof(one));
        reader_.join();
    }
    for (const int fd : {read_, write_, stop_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds timeout) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[16 * 1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watch{fd, POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace nesk::bench
