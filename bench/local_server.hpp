// SPDX-License-Identifier: MIT
// The local server's port during a figure: either the bench's fast server listening on it, or
// held closed, so that a connection is refused as when the Nesk application is not running.
// Other test suites bind the same port for a moment; both wait for it rather than fail.
#pragma once

#include "child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nesk::bench {

inline constexpr double kPortWaitSeconds = 300;

class BenchServer {
  public:
    static std::optional<BenchServer> start(const std::filesystem::path& program,
                                            std::uint16_t port,
                                            const std::vector<std::string>& environment) {
        return start(std::vector<std::string>{program.string()}, port, environment);
    }
    // A server started by a command line (an interpreter and its script) that takes the same
    // --port, --ready-fd and --wait options.
    static std::optional<BenchServer> start(std::vector<std::string> command, std::uint16_t port,
                                            const std::vector<std::string>& environment);
    BenchServer(BenchServer&&) = default;
    BenchServer& operator=(BenchServer&&) = default;
    ~BenchServer();

  private:
    explicit BenchServer(Child child) : child_(std::move(child)) {}
    Child child_;
};

// A socket bound to the port and never listening: connections to it are refused, and nobody
// else can listen there meanwhile.
class ClosedPort {
  public:
    static std::optional<ClosedPort> hold(std::uint16_t port);
    ClosedPort(ClosedPort&& other) noexcept;
    ClosedPort& operator=(ClosedPort&&) = delete;
    ~ClosedPort();

  private:
    explicit ClosedPort(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace nesk::bench
