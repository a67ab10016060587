// SPDX-License-Identifier: MIT
#include "direct_http.hpp"

#include "child_process.hpp"

#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nesk::bench {

const std::string kPingRequest =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:6543\r\nUser-Agent: nesk-bridge\r\n"
    "Accept: */*\r\nConnection: close\r\n\r\n";

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

std::optional<std::string> completeBody(const std::string& bytes) {
    const auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return std::nullopt;
    }
    std::size_t length = 0;
    for (std::size_t line = bytes.find("\r\n"); line < headEnd;
         line = bytes.find("\r\n", line + 2)) {
        constexpr std::string_view kField = "content-length:";
        if (strncasecmp(bytes.c_str() + line + 2, kField.data(), kField.size()) == 0) {
            length = std::strtoul(bytes.c_str() + line + 2 + kField.size(), nullptr, 10);
        }
    }
    if (bytes.size() - headEnd - 4 < length) {
        return std::nullopt;
    }
    return bytes.substr(headEnd + 4, length);
}

std::optional<std::string> directGet(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    const auto address = loopback(port);
    std::optional<std::string> body;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, kPingRequest.data(), kPingRequest.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kPingRequest.size())) {
        std::string bytes;
        char chunk[4096];
        while (!body) {
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
            body = completeBody(bytes);
        }
    }
    close(fd);
    return body;
}

namespace {

struct Exchange {
    int fd = -1;
    bool connected = false;
    std::string bytes;
};

bool start(int epollFd, Exchange& exchange, std::uint16_t port) {
    exchange = Exchange{};
    exchange.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (exchange.fd < 0) {
        return false;
    }
    const auto address = loopback(port);
    if (connect(exchange.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
        close(exchange.fd);
        return false;
    }
    epoll_event watch{};
    watch.events = EPOLLOUT;
    watch.data.ptr = &exchange;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, exchange.fd, &watch) == 0;
}

}  // namespace

std::optional<double> directBurst(std::uint16_t port, std::size_t count, std::size_t window) {
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        return std::nullopt;
    }
    std::vector<Exchange> slots(std::min(window, count));
    const double begin = monotonicSeconds();
    std::size_t started = 0;
    std::size_t finished = 0;
    bool failed = false;
    for (auto& slot : slots) {
        failed = failed || !start(epollFd, slot, port);
        ++started;
    }
    std::vector<epoll_event> events(slots.size());
    while (!failed && finished < count) {
        const int ready =
            epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), 10000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            failed = true;
            break;
        }
        for (int i = 0; i < ready && !failed; ++i) {
            auto& exchange = *static_cast<Exchange*>(events[i].data.ptr);
            if (!exchange.connected) {
                int error = 0;
                socklen_t size = sizeof(error);
                getsockopt(exchange.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                // The request is far smaller than a socket buffer: one send takes it whole.
                if (error != 0 || send(exchange.fd, kPingRequest.data(), kPingRequest.size(),
                                       MSG_NOSIGNAL) != static_cast<ssize_t>(kPingRequest.size())) {
                    failed = true;
                    break;
                }
                exchange.connected = true;
                epoll_event watch{};
                watch.events = EPOLLIN;
                watch.data.ptr = &exchange;
                epoll_ctl(epollFd, EPOLL_CTL_MOD, exchange.fd, &watch);
                continue;
            }
            char chunk[4096];
            const ssize_t n = recv(exchange.fd, chunk, sizeof(chunk), 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                failed = true;
                break;
            }
            exchange.bytes.append(chunk, static_cast<std::size_t>(n));
            if (!completeBody(exchange.bytes)) {
                continue;
            }
            close(exchange.fd);  // also takes it out of the epoll set
            exchange.fd = -1;
            ++finished;
            if (started < count) {
                ++started;
                failed = !start(epollFd, exchange, port);
            }
        }
    }
    const double seconds = monotonicSeconds() - begin;
    for (auto& slot : slots) {
        if (slot.fd >= 0) {
            close(slot.fd);
        }
    }
    close(epollFd);
    if (failed || finished < count) {
        return std::nullopt;
    }
    return seconds;
}

}  // namespace nesk::bench
