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
    // Seconds without progress (connecting, sending or receiving) before the task fails.
    double timeoutInterval;
    std::vector<std::pair<std::string, std::string>> headerFields;
    std::optional<std::string> httpBody;
};

struct HttpResponse {
    int statusCode = 0;
};

struct TransportError {
    std::string localizedDescription;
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
    // Response headers larger than this end the task with an error; real servers send far
    // less, but more than a few kilobytes (cookies, security policies).
    static constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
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
