// SPDX-License-Identifier: MIT
// The process's shared HTTP client: plain HTTP/1.1 data tasks whose completions run on the
// client's own I/O thread.
// Keeps the names of the platform the logic was written for (sharedSession, dataTaskWithRequest,
// resume, localizedDescription): docs/design.md, "Names kept from the platform".
#pragma once

#include <boost/url/url.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nesk::platform {

struct HttpRequest {
    // Every caller states how long it waits: there is no one default that suits them all.
    HttpRequest(boost::urls::url target, double timeout)
        : url(std::move(target)), timeoutInterval(timeout) {}

    void setValueForHTTPHeaderField(std::string value, std::string field) {
        headerFields.emplace_back(std::move(field), std::move(value));
    }

    boost::urls::url url;
    std::string httpMethod = "GET";
    // Seconds without progress (connecting, sending or receiving) before the task fails. A task
    // also fails once HttpClient::kMaxExchangeSeconds have passed since it got its connection,
    // progress or not.
    double timeoutInterval;
    std::vector<std::pair<std::string, std::string>> headerFields;
    std::optional<std::string> httpBody;
};

struct HttpResponse {
    int statusCode = 0;
};

// What kind of failure ended a task. A caller may act on the first (nothing reached the
// server, so it may take the request elsewhere) differently from the others.
enum class TransportFailure {
    // No connection: refused, unreachable, timed out connecting, or not ours to talk to.
    couldNotConnect,
    // Connected, then the exchange broke off: a reset, a close, or a stall after the request
    // went out. The server may or may not have acted on the request.
    exchangeFailed,
    // The server answered, but not with anything usable: malformed, over a limit, or too many
    // interim responses. It had the whole request.
    unusableResponse,
};

struct TransportError {
    std::string localizedDescription;
    TransportFailure failure = TransportFailure::exchangeFailed;
};

// Called once per task: either a response with its body (possibly empty), or an error.
using DataTaskCompletion =
    std::function<void(std::optional<std::string> body, std::optional<HttpResponse> response,
                       std::optional<TransportError> error)>;

class DataTask {
  public:
    void resume();

  private:
    friend class HttpClient;
    explicit DataTask(std::shared_ptr<class HttpExchange> exchange)
        : exchange_(std::move(exchange)) {}
    std::shared_ptr<class HttpExchange> exchange_;
};

class HttpClient {
  public:
    // Bodies larger than this end the task with an error.
    static constexpr std::size_t kMaxResponseBodyBytes = 16 * 1024 * 1024;
    // Response headers larger than this (from the status line to the blank line that ends
    // them, both included) end the task with an error; real servers send far less, but more
    // than a few kilobytes (cookies, security policies).
    static constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
    // The longest an exchange may hold a connection, from the moment it is given one, however
    // steadily bytes come: a server that trickles cannot keep a connection from the others.
    static constexpr double kMaxExchangeSeconds = 10.0;
    // A connection kept after an answer is offered to a later request for at most this long,
    // and only while the server has neither closed it nor sent anything on it.
    static constexpr double kMaxIdleSeconds = 2.0;
    // A request that must never be sent twice (anything but GET) goes on a kept connection
    // only while it has been idle for less than this; otherwise on a new one.
    static constexpr double kMaxIdleSecondsForUnrepeatable = 0.1;
    // Exchanges holding a connection at once; later ones wait in order for one to close. The
    // only server this client talks to is the local server, so the limit is the client's.
    static const std::size_t kMaxServerConnections;

    static HttpClient& sharedSession();

    DataTask dataTaskWithRequest(HttpRequest request, DataTaskCompletion completion);

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

  private:
    friend class DataTask;
    HttpClient();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nesk::platform
