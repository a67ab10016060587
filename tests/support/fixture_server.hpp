// SPDX-License-Identifier: MIT
// A real HTTP server on loopback for tests: it records every request and answers each as the
// test scripted it (a response, garbage, a reset, a stall, a slow trickle).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace nesk::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // Whether the client was still there to take the scripted response when it was sent: false
    // when it had already hung up (given up waiting), so that request's reply was an error.
    bool answered = false;
};

// How the server takes connections: its listen backlog, and a pause before each accept, as a
// busy single-threaded server would leave a queue of connections waiting.
struct Listening {
    int backlog = 512;
    std::chrono::microseconds acceptPause{0};
    // When set, a Respond answer keeps the connection open for the next request, and the
    // server closes it once it has been idle this long, as servers with an idle timeout do.
    std::optional<std::chrono::milliseconds> keepAliveIdle = std::nullopt;
};

struct Respond {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};
// Bytes written as they are, then the connection is closed.
struct RawBytes {
    std::string bytes;
};
// Reads the request and never answers (until the server stops).
struct Stall {};
// Accepts and never reads the request.
struct NeverRead {};
// Sends the headers of a response, then the body in pieces with a pause before each.
struct Trickle {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause;
};
// Sends part of a response, then resets the connection.
struct ResetAfter {
    std::string bytes;
};
// Bytes written as they are, then silence: the connection stays open until the server stops.
struct SendThenHold {
    std::string bytes;
};
// Bytes written one per segment, then the connection is closed.
struct ByteAtATime {
    std::string bytes;
};
// Reads the request at a pace (a pause after every `bytes` read), then answers.
struct ReadSlowly {
    std::size_t bytes;
    std::chrono::milliseconds pause;
    Respond then;
};

using Behaviour = std::variant<Respond, RawBytes, Stall, NeverRead, Trickle, ResetAfter,
                               SendThenHold, ByteAtATime, ReadSlowly>;

class FixtureServer {
  public:
    // port 0 picks a free ephemeral port. A port in use (other test runs share the local
    // server's) is waited for.
    explicit FixtureServer(std::uint16_t port = 0, Listening listening = {});
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // How every later request is answered; by default {"ok": true}.
    void setBehaviour(Behaviour behaviour);
    void setBehaviour(std::function<Behaviour(const RecordedRequest&)> chooser);

    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far.
    std::size_t connections() const;
    // Waits until at least count requests have arrived; false on timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the server has closed at least count connections; false on timeout.
    bool waitForClosedConnections(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    void acceptLoop();
    void serve(int fd);
    // Polls `done`, under the lock, until it holds or the timeout passes.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    Listening listening_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    // Answers being written: requests() waits for them, so a reply the host has read is
    // always recorded as answered by the time a test asks.
    mutable std::condition_variable answerRecorded_;
    int answering_ = 0;
    std::function<Behaviour(const RecordedRequest&)> chooser_;
    std::vector<RecordedRequest> requests_;
    std::size_t accepted_ = 0;
    std::size_t closed_ = 0;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::vector<std::thread::id> finished_;  // workers done serving, to be joined
    std::thread acceptor_;
};

}  // namespace nesk::test
