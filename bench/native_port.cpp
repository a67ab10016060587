// SPDX-License-Identifier: MIT
#include "native_port.hpp"

#include "pending_lists.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nesk::bench {

std::string encodeFrame(std::string_view json) {
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string frame(sizeof(length), '\0');
    std::memcpy(frame.data(), &length, sizeof(length));
    frame.append(json);
    return frame;
}

bool FrameStream::fill(std::chrono::milliseconds timeout) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    pollfd watch{fd_, POLLIN, 0};
    int ready;
    while ((ready = poll(&watch, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        return false;
    }
    char chunk[64 * 1024];
    ssize_t n;
    while ((n = read(fd_, chunk, sizeof(chunk))) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> FrameStream::buffered() {
    const std::size_t available = buffer_.size() - start_;
    std::uint32_t length = 0;
    if (available < sizeof(length)) {
        return std::nullopt;
    }
    std::memcpy(&length, buffer_.data() + start_, sizeof(length));
    if (available - sizeof(length) < length) {
        return std::nullopt;
    }
    std::string frame = buffer_.substr(start_ + sizeof(length), length);
    start_ += sizeof(length) + length;
    return frame;
}

std::optional<std::string> FrameStream::next(std::chrono::milliseconds timeout) {
    for (;;) {
        if (auto frame = buffered()) {
            return frame;
        }
        if (!fill(timeout)) {
            return std::nullopt;
        }
    }
}

std::optional<OpenPort> OpenPort::start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment, int errorsTo) {
    SpawnSpec launch;
    launch.argv = argv;
    launch.environment = environment;
    launch.errorsTo = errorsTo;
    auto child = Child::spawn(launch);
    if (!child) {
        return std::nullopt;
    }
    return OpenPort(std::move(*child));
}

bool OpenPort::send(std::string_view bytes) {
    return writeAll(child_.input(), bytes);
}

std::optional<double> OpenPort::pump(std::string_view frameBytes, std::size_t count,
                                     std::size_t window, std::string_view expected,
                                     std::string& problem) {
    std::string batch;
    const auto sendSome = [&](std::size_t frames) {
        batch.clear();
        for (std::size_t i = 0; i < frames; ++i) {
            batch.append(frameBytes);
        }
        return send(batch);
    };
    const double start = monotonicSeconds();
    std::size_t sent = std::min(window, count);
    if (!sendSome(sent)) {
        problem = "the port's input is closed";
        return std::nullopt;
    }
    for (std::size_t received = 0; received < count;) {
        auto reply = replies_.next();
        if (!reply) {
            problem = "a reply is missing after " + std::to_string(received) + " replies";
            return std::nullopt;
        }
        std::size_t answered = 1;
        if (*reply != expected) {
            problem = "unexpected reply: " + *reply;
            return std::nullopt;
        }
        // Refill for every reply already here in one write, as a busy extension would.
        while (received + answered < count) {
            auto more = replies_.buffered();
            if (!more) {
                break;
            }
            if (*more != expected) {
                problem = "unexpected reply: " + *more;
                return std::nullopt;
            }
            ++answered;
        }
        received += answered;
        const std::size_t refill = std::min(answered, count - sent);
        if (refill > 0 && !sendSome(refill)) {
            problem = "the port's input is closed";
            return std::nullopt;
        }
        sent += refill;
    }
    return monotonicSeconds() - start;
}

}  // namespace nesk::bench
