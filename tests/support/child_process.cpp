#include "support/child_process.hpp"

#include "support/spawn_vectors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace nesk::test {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           const EnvironmentChanges& env, const std::string& inputPath) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    const auto argv = argumentVector(program, args);
    const auto envp = environmentWith(env);

    const int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
        close(out_);
        close(err_);
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Reads what is ready on either pipe; false when both ended or the deadline passed.
bool ChildProcess::pump(std::chrono::steady_clock::time_point deadline) {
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

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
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

bool ChildProcess::readToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_ >= 0 || err_ >= 0) {
        if (!pump(deadline)) {
            return false;
        }
    }
    return true;
}

void ChildProcess::signal(int number) {
    if (!status_) {
        kill(pid_, number);
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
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

CommandResult runBridge(std::vector<std::string> args, const EnvironmentChanges& env) {
    ChildProcess child(NESK_BRIDGE_BINARY, std::move(args), env);
    CommandResult result;
    if (child.readToEnd(60s)) {
        result.status = child.waitForExit(10s).value_or(-1);
    }
    result.output = child.output();
    result.errors = child.errors();
    return result;
}

}  // namespace nesk::test
