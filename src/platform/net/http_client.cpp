// SPDX-License-Identifier: MIT
// HTTP/1.1 exchanges on one I/O thread with Boost.Beast: connect, owner check, write, read.
// Keeps the names of the platform the logic was written for (sharedSession, dataTaskWithRequest,
// resume, localizedDescription): docs/design.md, "Names kept from the platform".
#include "platform/net/http_client.hpp"

#include "build_settings.hpp"
#include "platform/net/loopback_peer.hpp"
#include "platform/system/event_loop.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace nesk::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Why a request must not go ahead, or none when it may.
using RefusalReason = std::optional<std::string>;

std::string describe(const error_code& ec) {
    if (ec == asio::error::connection_refused) {
        return "Could not connect to the server. (" + ec.message() + ")";
    }
    if (ec == asio::error::timed_out) {
        return "The request timed out.";
    }
    return ec.message();
}

}  // namespace

class HttpExchange;

// At most `limit` exchanges hold a connection at once; the others wait in the order they were
// resumed. A burst then costs a handful of descriptors, and a server with a short listen
// backlog is never offered more connections than it can queue. Used on the I/O thread only.
class ConnectionPool {
  public:
    ConnectionPool(asio::io_context& io, std::size_t limit) : io_(io), limit_(limit) {}

    // Starts the exchange now, or once an earlier one has closed its connection.
    void admit(std::shared_ptr<HttpExchange> exchange);
    // An exchange has closed its connection: the next one waiting gets it.
    void release();

  private:
    asio::io_context& io_;
    std::size_t limit_;
    std::size_t inUse_ = 0;
    std::deque<std::shared_ptr<HttpExchange>> waiting_;
};

// One request from connect to completion. Every handler runs on the client's I/O thread, so an
// exchange needs no lock; the idle timer is re-armed on every step that makes progress. The
// timer first starts with start(), when the pool gives the exchange its connection, so time
// spent waiting for one does not count.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
  public:
    HttpExchange(asio::io_context& io, ConnectionPool& pool, HttpRequest request,
                 DataTaskCompletion completion)
        : socket_(io),
          timer_(io),
          pool_(pool),
          request_(std::move(request)),
          completion_(std::move(completion)) {}

    void start() {
        const std::string scheme(request_.url.scheme());
        if (scheme != "http") {
            return finish(error_code(asio::error::operation_not_supported),
                          "unsupported URL scheme: " + scheme);
        }
        armTimer();
        const std::string host(request_.url.host());
        const std::uint16_t port = request_.url.has_port() ? request_.url.port_number() : 80;
        // The local server is addressed by IP: no resolver, so the statically linked binary
        // never needs the C library's name-service modules.
        error_code ec;
        const auto address = asio::ip::make_address(host, ec);
        if (ec) {
            return finish(ec, "not an IP address: " + host);
        }
        remote_ = tcp::endpoint(address, port);
        connect();
    }

  private:
    void connect() {
        socket_.async_connect(remote_,
                              [self = shared_from_this()](error_code ec) { self->onConnect(ec); });
    }

    void onConnect(error_code ec) {
        if (ec) {
            return finish(ec);
        }
        if (auto refusal = checkPeer()) {
            return finish(error_code(asio::error::access_denied), std::move(*refusal));
        }
        armTimer();
        buildMessage();
        serializer_.emplace(message_);
        writeSome();
    }

    // Written piece by piece, so that a server that reads a large body slowly but steadily
    // counts as making progress.
    void writeSome() {
        http::async_write_some(socket_, *serializer_,
                               [self = shared_from_this()](error_code ec, std::size_t bytes) {
                                   if (ec || self->serializer_->is_done()) {
                                       return self->onWrite(ec);
                                   }
                                   if (bytes > 0) {
                                       self->armTimer();
                                   }
                                   self->writeSome();
                               });
    }

    // A loopback server run by another user gets nothing of ours. Where the kernel cannot
    // tell who owns it, the request goes ahead.
    RefusalReason checkPeer() {
        if (!remote_.address().is_loopback()) {
            return std::nullopt;
        }
        error_code ec;
        const auto local = socket_.local_endpoint(ec);
        if (ec) {
            return std::nullopt;
        }
        static const uid_t self = geteuid();
        const auto owner = loopbackPeerOwner(local, remote_);
        if (!owner || *owner == self) {
            return std::nullopt;
        }
        return "The server at " + remote_.address().to_string() + ":" +
               std::to_string(remote_.port()) + " belongs to another user (uid " +
               std::to_string(*owner) + ")";
    }

    void buildMessage() {
        message_.method_string(request_.httpMethod);
        std::string target(request_.url.encoded_path());
        if (target.empty()) {
            target = "/";
        }
        if (request_.url.has_query()) {
            target.append("?").append(request_.url.encoded_query());
        }
        message_.target(target);
        message_.version(11);
        std::string host(request_.url.encoded_host());
        if (request_.url.has_port()) {
            host.append(":").append(request_.url.port());
        }
        message_.set(http::field::host, host);
        message_.set(http::field::user_agent, settings::kProgramName);
        message_.set(http::field::accept, "*/*");
        message_.set(http::field::connection, "close");
        for (const auto& [field, value] : request_.headerFields) {
            message_.set(field, value);
        }
        if (request_.httpBody) {
            message_.body() = *request_.httpBody;
        }
        message_.prepare_payload();
    }

    void onWrite(error_code ec) {
        if (ec) {
            return finish(ec);
        }
        armTimer();
        newParser();
        readSome();
    }

    void newParser() {
        parser_.emplace();
        parser_->header_limit(HttpClient::kMaxResponseHeaderBytes);
        parser_->body_limit(HttpClient::kMaxResponseBodyBytes);
    }

    void readSome() {
        http::async_read_some(socket_, buffer_, *parser_,
                              [self = shared_from_this()](error_code ec, std::size_t bytes) {
                                  self->onRead(ec, bytes);
                              });
    }

    void onRead(error_code ec, std::size_t bytes) {
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            return finish(ec);
        }
        if (parser_->is_done()) {
            auto& response = parser_->get();
            const unsigned status = response.result_int();
            // An interim response (100 Continue, 103 Early Hints, ...) only announces the
            // final one, which follows on the same connection; 101 ends HTTP here, so it is final.
            if (status / 100 == 1 && status != 101) {
                if (++interimResponses_ > kMaxInterimResponses) {
                    return finish(error_code(http::error::bad_status),
                                  "too many interim responses");
                }
                newParser();
                return readSome();
            }
            return succeed(HttpResponse{static_cast<int>(status)}, std::move(response.body()));
        }
        if (bytes > 0) {
            armTimer();
        }
        readSome();
    }

    void armTimer() {
        timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(request_.timeoutInterval)));
        timer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec == asio::error::operation_aborted) {
                return;  // re-armed or finished
            }
            if (auto self = weak.lock()) {
                self->finish(error_code(asio::error::timed_out));
            }
        });
    }

    void succeed(HttpResponse response, std::string body) {
        if (done_) {
            return;
        }
        done_ = true;
        close();
        completion_(std::move(body), response, std::nullopt);
    }

    void finish(error_code ec, std::string description = {}) {
        if (done_) {
            return;
        }
        done_ = true;
        close();
        if (description.empty()) {
            description = describe(ec);
        }
        completion_(std::nullopt, std::nullopt, TransportError{std::move(description)});
    }

    // Called once, before the completion runs, so the next exchange is already connecting
    // while this one's completion does its work.
    void close() {
        error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
        pool_.release();
    }

    tcp::socket socket_;
    tcp::endpoint remote_;  // what we connected to
    asio::steady_timer timer_;
    ConnectionPool& pool_;
    HttpRequest request_;
    DataTaskCompletion completion_;
    http::request<http::string_body> message_;
    std::optional<http::request_serializer<http::string_body>> serializer_;
    beast::flat_buffer buffer_;
    // One parser per response read: interim responses each get a fresh one.
    std::optional<http::response_parser<http::string_body>> parser_;
    // A server may send a few interim responses before the final one, not an endless stream.
    static constexpr int kMaxInterimResponses = 8;
    int interimResponses_ = 0;
    bool done_ = false;
};

void ConnectionPool::admit(std::shared_ptr<HttpExchange> exchange) {
    if (inUse_ < limit_) {
        ++inUse_;
        exchange->start();
        return;
    }
    waiting_.push_back(std::move(exchange));
}

void ConnectionPool::release() {
    --inUse_;
    if (waiting_.empty()) {
        return;
    }
    ++inUse_;
    // Started on a later turn: an exchange that fails at once would otherwise release, and
    // start the next, from inside this call, as deep as the queue is long.
    asio::post(io_, [next = std::move(waiting_.front())] { next->start(); });
    waiting_.pop_front();
}

struct HttpClient::Impl {
    asio::io_context& io = ioContext();
    ConnectionPool pool{io, HttpClient::kMaxServerConnections};
    std::once_flag started;
    std::thread thread;

    // A thread of its own only where nobody else drives the I/O context.
    void ensureRunning() {
        if (ioContextIsDriven()) {
            return;
        }
        std::call_once(started, [this] { thread = std::thread([this] { io.run(); }); });
    }
};

void DataTask::resume() {
    auto& client = HttpClient::sharedSession();
    client.impl_->ensureRunning();
    // At once when called on the thread that drives the I/O (the host's loop), else queued
    // for it.
    asio::dispatch(client.impl_->io,
                   [&pool = client.impl_->pool, exchange = exchange_] { pool.admit(exchange); });
}

const std::size_t HttpClient::kMaxServerConnections = settings::kMaxConnections;

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

// The shared session is never destroyed, so neither is its thread stopped.
HttpClient::~HttpClient() = default;

HttpClient& HttpClient::sharedSession() {
    // Never destroyed: completions and timers may still be running on its thread while the
    // process exits, and nothing of it may go away under them.
    static HttpClient* const client = new HttpClient;
    return *client;
}

DataTask HttpClient::dataTaskWithRequest(HttpRequest request, DataTaskCompletion completion) {
    return DataTask(std::make_shared<HttpExchange>(impl_->io, impl_->pool, std::move(request),
                                                   std::move(completion)));
}

}  // namespace nesk::platform
