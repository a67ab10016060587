// SPDX-License-Identifier: MIT
#include "local_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace nesk::bench {

std::optional<BenchServer> BenchServer::start(std::vector<std::string> command, std::uint16_t port,
                                              const std::vector<std::string>& environment) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    SpawnSpec launch;
    launch.argv = std::move(command);
    launch.argv.insert(launch.argv.end(),
                       {"--port", std::to_string(port), "--ready-fd", std::to_string(ready[1]),
                        "--wait", std::to_string(kPortWaitSeconds)});
    launch.environment = environment;
    launch.passFd = ready[1];
    auto child = Child::spawn(launch);
    close(ready[1]);
    if (!child) {
        close(ready[0]);
        return std::nullopt;
    }
    const auto said =
        readToEnd(ready[0], std::chrono::seconds(static_cast<int>(kPortWaitSeconds) + 10));
    close(ready[0]);
    if (!said || *said != "ready\n") {
        kill(child->pid(), SIGTERM);
        return std::nullopt;
    }
    return BenchServer(std::move(*child));
}

BenchServer::~BenchServer() {
    if (child_.pid() > 0) {
        kill(child_.pid(), SIGTERM);
        child_.wait(std::chrono::seconds(5));
    }
}

std::optional<ClosedPort> ClosedPort::hold(std::uint16_t port) {
    bool announced = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kPortWaitSeconds));
    for (;;) {
        // No SO_REUSEADDR: with it, another socket could bind the port beside ours and listen.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return std::nullopt;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return ClosedPort(fd);
        }
        const int error = errno;
        close(fd);
        if (error != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        if (!announced) {
            std::fprintf(stderr, "nesk-bench: port %u is in use, waiting for it\n", port);
            announced = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

ClosedPort::ClosedPort(ClosedPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

}  // namespace nesk::bench
