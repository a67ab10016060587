// SPDX-License-Identifier: MIT
// Native-messaging frames over a child's pipes, as a browser writes and reads them.
#pragma once

#include "child_process.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::bench {

std::string encodeFrame(std::string_view json);

// Splits a byte stream into frames.
class FrameStream {
  public:
    explicit FrameStream(int fd) : fd_(fd) {}

    // The next frame's bytes; none at end of input, on a read error or after the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Frames already read, without waiting for more.
    std::optional<std::string> buffered();

  private:
    bool fill(std::chrono::milliseconds timeout);
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
};

// An open port: one long-lived host process, spoken to over its pipes.
class OpenPort {
  public:
    explicit OpenPort(Child child) : child_(std::move(child)), replies_(child_.output()) {}
    // Starts a host with its stdin kept open, as connectNative does.
    static std::optional<OpenPort> start(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment, int errorsTo);

    Child& child() { return child_; }
    bool send(std::string_view frameBytes);
    std::optional<std::string> receive() { return replies_.next(); }

    // Sends `count` copies of the frame with at most `window` unanswered, and checks that every
    // reply equals `expected`. Returns the seconds from the first write to the last reply, or
    // none when a reply is missing or different (then `problem` says which).
    std::optional<double> pump(std::string_view frameBytes, std::size_t count, std::size_t window,
                               std::string_view expected, std::string& problem);

  private:
    Child child_;
    FrameStream replies_;
};

}  // namespace nesk::bench
