// SPDX-License-Identifier: MIT
#include "support/fixture_server.hpp"

#include "support/private_namespaces.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace nesk::test {
namespace {

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A client that has closed its end has given up on the request.
bool clientHungUp(int fd) {
    pollfd look{fd, POLLRDHUP, 0};
    return poll(&look, 1, 0) > 0 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string statusLine(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " Fixture\r\n";
}

// Reads one request, telling `afterRead` of every piece; false when the peer closed first.
bool readRequest(int fd, RecordedRequest& request,
                 const std::function<void(std::size_t)>& afterRead = {}) {
    std::string data;
    char chunk[4096];
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return false;
        }
        data.append(chunk, static_cast<std::size_t>(n));
        if (afterRead) {
            afterRead(static_cast<std::size_t>(n));
        }
    }
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lower(line.substr(0, colon))] = value;
        }
        lineEnd = next;
    }
    std::size_t length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
        length = std::stoul(found->second);
    }
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return false;
        }
        request.body.append(chunk, static_cast<std::size_t>(n));
        if (afterRead) {
            afterRead(static_cast<std::size_t>(n));
        }
    }
    return true;
}

}  // namespace

FixtureServer::FixtureServer(std::uint16_t port, Listening listening)
    : listening_(listening), chooser_([](const RecordedRequest&) {
          return Behaviour{Respond{200, R"({"ok":true})"}};
      }) {
    listenFd_ = listenOnLoopback(port, std::chrono::seconds(60));
    // Listening again only changes the backlog.
    if (listenFd_ < 0 || listen(listenFd_, listening.backlog) != 0) {
        throw std::runtime_error("fixture server cannot listen on port " + std::to_string(port));
    }
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FixtureServer::~FixtureServer() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    close(listenFd_);
    {
        std::lock_guard lock(mutex_);
        for (int fd : connections_) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& worker : workers_) {
        worker.join();
    }
}

void FixtureServer::setBehaviour(Behaviour behaviour) {
    setBehaviour([behaviour](const RecordedRequest&) { return behaviour; });
}

void FixtureServer::setBehaviour(std::function<Behaviour(const RecordedRequest&)> chooser) {
    std::lock_guard lock(mutex_);
    chooser_ = std::move(chooser);
}

std::vector<RecordedRequest> FixtureServer::requests() const {
    std::unique_lock lock(mutex_);
    // An answer to a host that stopped reading may never finish: wait a while, not for ever.
    answerRecorded_.wait_for(lock, std::chrono::seconds(5), [this] { return answering_ == 0; });
    return requests_;
}

std::size_t FixtureServer::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FixtureServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return requests_.size() >= count; }, timeout);
}

bool FixtureServer::waitForClosedConnections(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return closed_ >= count; }, timeout);
}

bool FixtureServer::waitUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (done()) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void FixtureServer::acceptLoop() {
    while (!stopping_) {
        if (listening_.acceptPause.count() > 0) {
            std::this_thread::sleep_for(listening_.acceptPause);
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) {
                return;
            }
            continue;
        }
        std::lock_guard lock(mutex_);
        // Finished workers are joined as we go: a long run would otherwise keep every
        // connection's thread, and its stack, until the server stops.
        for (const auto id : finished_) {
            const auto done = std::ranges::find(workers_, id, &std::thread::get_id);
            done->join();
            workers_.erase(done);
        }
        finished_.clear();
        ++accepted_;
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FixtureServer::serve(int fd) {
    // Closed under the lock, so the destructor never shuts down a reused descriptor.
    const auto release = [&] {
        std::lock_guard lock(mutex_);
        std::erase(connections_, fd);
        close(fd);
        ++closed_;
        finished_.push_back(std::this_thread::get_id());
    };
    // Waits until the server stops (or the client goes away).
    const auto holdOpen = [&] {
        pollfd waiting{fd, POLLIN | POLLRDHUP, 0};
        while (!stopping_) {
            char ignored[256];
            if (poll(&waiting, 1, 20) > 0 && recv(fd, ignored, sizeof(ignored), 0) <= 0) {
                return;
            }
        }
    };

    // Waits the same way, reading nothing, so that what the client sends stays unread.
    const auto holdUnread = [&] {
        pollfd waiting{fd, POLLRDHUP, 0};
        while (!stopping_) {
            if (poll(&waiting, 1, 20) > 0 &&
                (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                return;
            }
        }
    };

    std::function<Behaviour(const RecordedRequest&)> chooser;
    {
        std::lock_guard lock(mutex_);
        chooser = chooser_;
    }
    // NeverRead is decided before anything is read, so the chooser first sees an empty request.
    const Behaviour firstLook = chooser(RecordedRequest{});
    if (std::holds_alternative<NeverRead>(firstLook)) {
        holdUnread();
        return release();
    }

    // A slow reader is decided before reading too; a small receive buffer keeps its pace
    // from being hidden by what the kernel would otherwise take in for it.
    const auto* slowly = std::get_if<ReadSlowly>(&firstLook);
    std::function<void(std::size_t)> pace;
    std::size_t budget = slowly ? slowly->bytes : 0;
    if (slowly) {
        const int small = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        pace = [&](std::size_t read) {
            if (read < budget) {
                budget -= read;
                return;
            }
            std::this_thread::sleep_for(slowly->pause);
            budget = slowly->bytes;
        };
    }

    // With keep-alive, the next request on the connection is waited for up to the idle
    // time; then the server closes it, whether or not a request is just arriving.
    const auto nextRequestArrives = [&] {
        pollfd waiting{fd, POLLIN, 0};
        const auto idle = static_cast<int>(listening_.keepAliveIdle->count());
        return !stopping_ && poll(&waiting, 1, idle) > 0;
    };

    RecordedRequest request;
    if (!readRequest(fd, request, pace)) {
        return release();
    }
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(request);
    }
    Behaviour behaviour = slowly ? Behaviour{slowly->then} : chooser(request);

    const bool keepAlive = listening_.keepAliveIdle.has_value();
    while (const auto* respond = std::get_if<Respond>(&behaviour)) {
        std::string response = statusLine(respond->status);
        response += "Content-Type: " + respond->contentType + "\r\n";
        response += "Content-Length: " + std::to_string(respond->body.size()) + "\r\n";
        response += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
        response += respond->body;
        {
            std::lock_guard lock(mutex_);
            ++answering_;
        }
        const bool answered = !clientHungUp(fd) && sendAll(fd, response);
        {
            std::lock_guard lock(mutex_);
            requests_[index].answered = answered;
            --answering_;
        }
        answerRecorded_.notify_all();
        if (!keepAlive || !answered || !nextRequestArrives()) {
            return release();
        }
        request = RecordedRequest{};
        if (!readRequest(fd, request)) {
            return release();
        }
        {
            std::lock_guard lock(mutex_);
            index = requests_.size();
            requests_.push_back(request);
            chooser = chooser_;
        }
        behaviour = chooser(request);
    }

    if (const auto* raw = std::get_if<RawBytes>(&behaviour)) {
        sendAll(fd, raw->bytes);
    } else if (std::holds_alternative<Stall>(behaviour)) {
        holdOpen();
    } else if (const auto* trickle = std::get_if<Trickle>(&behaviour)) {
        std::size_t total = 0;
        for (const auto& piece : trickle->pieces) {
            total += piece.size();
        }
        sendAll(fd, statusLine(200) + "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(total) + "\r\n\r\n");
        for (const auto& piece : trickle->pieces) {
            std::this_thread::sleep_for(trickle->pause);
            if (stopping_) {
                break;
            }
            sendAll(fd, piece);
        }
    } else if (const auto* held = std::get_if<SendThenHold>(&behaviour)) {
        sendAll(fd, held->bytes);
        holdOpen();
    } else if (const auto* bytewise = std::get_if<ByteAtATime>(&behaviour)) {
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        for (const char byte : bytewise->bytes) {
            if (stopping_) {
                break;
            }
            sendAll(fd, std::string_view(&byte, 1));
        }
    } else if (const auto* reset = std::get_if<ResetAfter>(&behaviour)) {
        sendAll(fd, reset->bytes);
        linger hard{1, 0};  // close with RST rather than FIN
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    release();
}

}  // namespace nesk::test
