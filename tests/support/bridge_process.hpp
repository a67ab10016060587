// SPDX-License-Identifier: MIT
// The real nesk-bridge binary, started as a browser starts it, spoken to over its pipes.
#pragma once

#include "platform/text/json.hpp"
#include "support/child_process.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nesk::test {

// How long a test waits, unless it says otherwise, for the host's output or its exit: a host
// that hangs still fails, and a sanitized one on a loaded machine gets there well within it.
inline constexpr std::chrono::seconds kBridgeWait{30};
// What a browser ending a host gives it before it kills it: a host gone within this, once
// signalled, has ended promptly.
inline constexpr std::chrono::seconds kBrowsersGrace{2};

class BridgeProcess {
  public:
    // args are passed after the program name; env entries are added to (or replace) ours.
    // With `errorFd`, the child's stderr is that descriptor (the caller keeps it) rather than a
    // file of ours; standardError() then reads nothing.
    explicit BridgeProcess(std::vector<std::string> args = {"chrome-extension://test/"},
                           std::map<std::string, std::string> env = {}, int errorFd = -1);
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    void writeFrame(std::string_view json);
    void writeRaw(std::string_view bytes);
    void closeInput();
    void closeOutput();

    // The next reply frame's bytes, or none when output ended or the timeout passed.
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout = kBridgeWait);
    std::optional<JsonValue> readReply(std::chrono::milliseconds timeout = kBridgeWait);
    // The next `count` bytes of output as they come, frames or not; none when they did not
    // come within the timeout.
    std::optional<std::string> readBytes(std::size_t count,
                                         std::chrono::milliseconds timeout = kBridgeWait);
    // True when the output ended (end of file) within the timeout with no further bytes.
    bool outputEnds(std::chrono::milliseconds timeout = kBridgeWait);

    void signal(int number);
    // The exit status, or none when it did not exit within the timeout (it is then killed).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = kBridgeWait);
    std::string standardError();

    pid_t pid() const { return child_->pid(); }

  private:
    bool readExactly(std::string& out, std::size_t count,
                     std::chrono::steady_clock::time_point deadline);

    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::optional<Child> child_;
    std::string pendingOutput_;
};

// Encodes one native-messaging frame, as the host's own encoder does.
std::string frame(std::string_view json);

}  // namespace nesk::test
