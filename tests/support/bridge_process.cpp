// SPDX-License-Identifier: MIT
#include "support/bridge_process.hpp"

#include "messaging/frame.hpp"
#include "platform/system/descriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace nesk::test {

std::string frame(std::string_view json) {
    return messaging::encodeFrame(json);
}

BridgeProcess::BridgeProcess(std::vector<std::string> args,
                             std::map<std::string, std::string> env, int errorFd) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A file, not a pipe, so a chatty child never blocks on a full stderr.
    char errorPath[] = "/tmp/nesk-bridge-stderr-XXXXXX";
    error_ = mkostemp(errorPath, O_CLOEXEC);
    unlink(errorPath);
    const int childError = errorFd >= 0 ? errorFd : error_;
    input_ = in[1];
    output_ = out[0];
    // Started with SIGTERM unblocked and SIGPIPE at its default, as from a browser.
    try {
        child_.emplace(NESK_BRIDGE_BINARY, args, EnvironmentChanges(env.begin(), env.end()),
                       StandardStreams{in[0], out[1], childError});
    } catch (...) {
        close(in[0]);
        close(out[1]);
        throw;
    }
    close(in[0]);
    close(out[1]);
}

BridgeProcess::~BridgeProcess() {
    child_.reset();
    for (int fd : {input_, output_, error_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void BridgeProcess::writeRaw(std::string_view bytes) {
    // A host that has stopped reading is what some tests look for: what it wrote back, not
    // this write, tells them what happened.
    static_cast<void>(platform::writeAll(input_, bytes));
}

void BridgeProcess::writeFrame(std::string_view json) {
    writeRaw(frame(json));
}

void BridgeProcess::closeInput() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

void BridgeProcess::closeOutput() {
    if (output_ >= 0) {
        close(output_);
        output_ = -1;
    }
}

bool BridgeProcess::readExactly(std::string& out, std::size_t count,
                                std::chrono::steady_clock::time_point deadline) {
    char chunk[65536];
    while (pendingOutput_.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{output_, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t n = read(output_, chunk, sizeof(chunk));
        if (n <= 0) {
            return false;
        }
        pendingOutput_.append(chunk, static_cast<std::size_t>(n));
    }
    out = pendingOutput_.substr(0, count);
    pendingOutput_.erase(0, count);
    return true;
}

std::optional<std::string> BridgeProcess::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string header;
    if (!readExactly(header, sizeof(std::uint32_t), deadline)) {
        return std::nullopt;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), sizeof(length));
    std::string body;
    if (!readExactly(body, length, deadline)) {
        return std::nullopt;
    }
    return body;
}

std::optional<std::string> BridgeProcess::readBytes(std::size_t count,
                                                    std::chrono::milliseconds timeout) {
    std::string bytes;
    if (!readExactly(bytes, count, std::chrono::steady_clock::now() + timeout)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<JsonValue> BridgeProcess::readReply(std::chrono::milliseconds timeout) {
    auto bytes = readFrame(timeout);
    if (!bytes) {
        return std::nullopt;
    }
    return platform::readJson(*bytes, platform::TopLevel::anyValue);
}

bool BridgeProcess::outputEnds(std::chrono::milliseconds timeout) {
    std::string ignored;
    const bool more =
        readExactly(ignored, pendingOutput_.size() + 1, std::chrono::steady_clock::now() + timeout);
    return !more && pendingOutput_.empty();
}

void BridgeProcess::signal(int number) {
    child_->signal(number);
}

std::optional<int> BridgeProcess::waitForExit(std::chrono::milliseconds timeout) {
    return child_->waitForExit(timeout);
}

std::string BridgeProcess::standardError() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(error_, chunk, sizeof(chunk), offset)) > 0) {
        offset += n;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace nesk::test
