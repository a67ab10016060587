// SPDX-License-Identifier: MIT
// HTTP/1.1 exchanges on one I/O thread with Boost.Beast's parser: a kept or a new connection,
// the owner check, write, read.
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
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace nesk::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

const Clock::duration kMaxExchange = seconds(HttpClient::kMaxExchangeSeconds);
const Clock::duration kMaxIdle = seconds(HttpClient::kMaxIdleSeconds);
const Clock::duration kMaxIdleForUnrepeatable =
    seconds(HttpClient::kMaxIdleSecondsForUnrepeatable);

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

// A kept connection the server has closed, or sent something on unasked, is of no use: what
// it sent would be taken for the next answer. Asked without waiting.
bool stillQuiet(tcp::socket& socket) {
    pollfd look{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return poll(&look, 1, 0) == 0;
}

}  // namespace

class HttpExchange;

// At most `limit` connections are open at once, kept ones included, and at most `limit`
// exchanges hold one; the others wait in the order they were resumed. A burst then costs a
// handful of descriptors, and a server with a short listen backlog is never offered more
// connections than it can queue. Used on the I/O thread only.
class ConnectionPool {
  public:
    ConnectionPool(asio::io_context& io, std::size_t limit)
        : io_(io), limit_(limit), sweep_(io) {}

    // Starts the exchange now, or once an earlier one has let its connection go.
    void admit(std::shared_ptr<HttpExchange> exchange);
    // An exchange is done; a connection it hands back is kept for the next request.
    void release(std::optional<tcp::socket> keep, const tcp::endpoint& remote);

    // The most recently kept connection to `remote` that has been idle for less than `maxIdle`
    // and is still quiet; the ones found closed on the way are closed here too.
    std::optional<tcp::socket> takeKept(const tcp::endpoint& remote, Clock::duration maxIdle);
    // Before an exchange opens a connection of its own: the oldest kept ones go, so the
    // number open stays within the limit.
    void makeRoom();

  private:
    struct Kept {
        tcp::socket socket;
        tcp::endpoint remote;
        Clock::time_point since;
    };

    // Closes what has been idle for too long; armed only while something is kept.
    void armSweep();

    asio::io_context& io_;
    std::size_t limit_;
    std::size_t inUse_ = 0;
    std::deque<std::shared_ptr<HttpExchange>> waiting_;
    std::deque<Kept> kept_;  // oldest first
    asio::steady_timer sweep_;
    bool sweepArmed_ = false;
};

// One request from admission to completion. Every handler runs on the client's I/O thread, so an
// exchange needs no lock. One timer watches both limits: no progress for the request's timeout,
// and kMaxExchange in all; progress only moves a time stamp, and the timer, when it fires
// early, waits again for what is left.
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
        const auto scheme = request_.url.scheme();
        if (scheme != "http") {
            return fail(TransportFailure::couldNotConnect,
                        "unsupported URL scheme: " + std::string(scheme));
        }
        // The local server is addressed by IP: no resolver, so the statically linked binary
        // never needs the C library's name-service modules.
        error_code ec;
        const auto address = asio::ip::make_address(request_.url.host(), ec);
        if (ec) {
            return fail(TransportFailure::couldNotConnect,
                        "not an IP address: " + std::string(request_.url.host()));
        }
        remote_ = tcp::endpoint(address, request_.url.has_port() ? request_.url.port_number() : 80);
        const auto now = Clock::now();
        lastProgress_ = now;
        deadline_ = now + kMaxExchange;
        idleLimit_ = seconds(request_.timeoutInterval);
        waitForTimer();

        // A request that must not be sent twice takes a kept connection only while it is far
        // younger than any server's idle timeout, so the server cannot be closing it as the
        // request goes out.
        repeatable_ = request_.httpMethod == "GET";
        if (auto kept = pool_.takeKept(remote_, repeatable_ ? kMaxIdle : kMaxIdleForUnrepeatable)) {
            socket_ = std::move(*kept);
            reused_ = true;
            return send();
        }
        connect();
    }

  private:
    void connect() {
        reused_ = false;
        connecting_ = true;
        pool_.makeRoom();
        socket_.async_connect(remote_,
                              [self = shared_from_this()](error_code ec) { self->onConnect(ec); });
    }

    void onConnect(error_code ec) {
        if (ec) {
            return fail(TransportFailure::couldNotConnect, describe(ec));
        }
        connecting_ = false;
        // The owner of an established connection's peer cannot change, so a kept connection
        // carries this check with it.
        if (auto refusal = checkPeer()) {
            return fail(TransportFailure::couldNotConnect, std::move(*refusal));
        }
        progress();
        send();
    }

    void send() {
        if (!messageBuilt_) {
            buildMessage();
        }
        serializer_.emplace(message_);
        writeSome();
    }

    // Written piece by piece, so that a server that reads a large body slowly but steadily
    // counts as making progress.
    void writeSome() {
        http::async_write_some(socket_, *serializer_,
                               [self = shared_from_this()](error_code ec, std::size_t bytes) {
                                   if (ec) {
                                       return self->onBroken(ec);
                                   }
                                   if (bytes > 0) {
                                       self->progress();
                                   }
                                   if (self->serializer_->is_done()) {
                                       return self->startReading();
                                   }
                                   self->writeSome();
                               });
    }

    // A loopback server run by another user gets nothing of ours. Where the kernel cannot
    // tell who owns it, the request does not go ahead either, unless the kernel has no such
    // question at all.
    RefusalReason checkPeer() {
        if (!remote_.address().is_loopback()) {
            return std::nullopt;
        }
        const auto where = remote_.address().to_string() + ":" + std::to_string(remote_.port());
        error_code ec;
        const auto local = socket_.local_endpoint(ec);
        if (ec) {
            return "The owner of the server at " + where + " could not be told (" +
                   ec.message() + ")";
        }
        static const uid_t self = geteuid();
        const auto peer = loopbackPeerOwner(local, remote_);
        if (peer.owner) {
            if (*peer.owner == self) {
                return std::nullopt;
            }
            return "The server at " + where + " belongs to another user (uid " +
                   std::to_string(*peer.owner) + ")";
        }
        if (peer.queryUnsupported) {
            return std::nullopt;
        }
        return "The owner of the server at " + where + " could not be told";
    }

    void buildMessage() {
        messageBuilt_ = true;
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
        for (const auto& [field, value] : request_.headerFields) {
            message_.set(field, value);
        }
        if (request_.httpBody) {
            message_.body() = *request_.httpBody;
        }
        message_.prepare_payload();
    }

    void startReading() {
        newParser();
        readSome();
    }

    void newParser() {
        parser_.emplace();
        // Beast's limit leaves out the status line when the header comes in one piece; ours,
        // checked in parse(), counts all of it.
        parser_->header_limit(HttpClient::kMaxResponseHeaderBytes);
        parser_->body_limit(HttpClient::kMaxResponseBodyBytes);
        // The header is parsed on its own, so its size is what the parser took for it.
        parser_->eager(false);
        headerBytes_ = 0;
    }

    void readSome() {
        socket_.async_read_some(buffer_.prepare(kReadSize),
                                [self = shared_from_this()](error_code ec, std::size_t bytes) {
                                    self->onRead(ec, bytes);
                                });
    }

    void onRead(error_code ec, std::size_t bytes) {
        buffer_.commit(bytes);
        if (bytes > 0) {
            answerBytes_ += bytes;
            progress();
        }
        if (ec == asio::error::eof && parser_->got_some()) {
            // A body that runs to the end of the connection ends here.
            error_code end;
            parser_->put_eof(end);
            if (!end && parser_->is_done() && !onMessage()) {
                return;
            }
        }
        if (ec) {
            return onBroken(ec);
        }
        parse();
    }

    void parse() {
        while (buffer_.size() > 0) {
            error_code ec;
            const bool headerWasDone = parser_->is_header_done();
            std::size_t used = 0;
            try {
                used = parser_->put(buffer_.data(), ec);
            } catch (const std::length_error& tooLong) {  // a field the header store refuses
                return unusable(tooLong.what());
            }
            buffer_.consume(used);
            if (!headerWasDone) {
                headerBytes_ += used;
            }
            // While the header is incomplete, all that is buffered belongs to it.
            const std::size_t header =
                headerBytes_ + (parser_->is_header_done() ? 0 : buffer_.size());
            if (header > HttpClient::kMaxResponseHeaderBytes) {
                return unusable("response headers over " +
                                std::to_string(HttpClient::kMaxResponseHeaderBytes) + " bytes");
            }
            if (ec == http::error::need_more) {
                break;
            }
            if (ec) {
                return unusable(ec.message());
            }
            if (parser_->is_done()) {
                if (!onMessage()) {
                    return;
                }
                continue;  // the final response follows an interim one
            }
            if (used == 0) {
                break;
            }
        }
        readSome();
    }

    // A whole response has been parsed: true when it was interim and the next one is awaited.
    bool onMessage() {
        auto& response = parser_->get();
        const unsigned status = response.result_int();
        // An interim response (100 Continue, 103 Early Hints, ...) only announces the final
        // one, which follows on the same connection; 101 ends HTTP here, so it is final.
        if (status / 100 == 1 && status != 101) {
            if (++interimResponses_ > kMaxInterimResponses) {
                unusable("too many interim responses");
                return false;
            }
            newParser();
            return true;
        }
        // Kept for the next request only when the server said it may be and nothing beyond
        // this answer came with it.
        const bool keep = status != 101 && response.keep_alive() && !parser_->need_eof() &&
                          buffer_.size() == 0;
        succeed(HttpResponse{static_cast<int>(status)}, std::move(response.body()), keep);
        return false;
    }

    // The connection failed under the exchange. A GET on a kept connection that the server
    // closed before sending a byte of its answer is sent once more on a new connection; any
    // other request is never sent twice.
    void onBroken(error_code ec) {
        if (reused_ && repeatable_ && answerBytes_ == 0 && !done_) {
            retry();
            return;
        }
        fail(TransportFailure::exchangeFailed, describe(ec));
    }

    void retry() {
        error_code ignored;
        socket_.close(ignored);
        buffer_.clear();
        parser_.reset();
        interimResponses_ = 0;
        connect();
    }

    void progress() { lastProgress_ = Clock::now(); }

    void waitForTimer() {
        timer_.expires_at(std::min(lastProgress_ + idleLimit_, deadline_));
        timer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec == asio::error::operation_aborted) {
                return;  // finished
            }
            if (auto self = weak.lock()) {
                self->onTimer();
            }
        });
    }

    void onTimer() {
        if (done_) {
            return;
        }
        const auto now = Clock::now();
        if (now < lastProgress_ + idleLimit_ && now < deadline_) {
            return waitForTimer();  // there was progress since it was set
        }
        fail(connected() ? TransportFailure::exchangeFailed : TransportFailure::couldNotConnect,
             describe(asio::error::timed_out));
    }

    bool connected() const { return !connecting_; }

    void unusable(std::string reason) {
        fail(TransportFailure::unusableResponse,
             "The server's response could not be used: " + reason);
    }

    void succeed(HttpResponse response, std::string body, bool keep) {
        if (done_) {
            return;
        }
        done_ = true;
        std::optional<tcp::socket> kept;
        if (keep) {
            kept.emplace(std::move(socket_));
        }
        // The pool's sweep of kept connections is armed while this exchange's own timer, which
        // expires sooner, still stands, so the kernel's timer need not be set again for it.
        close(std::move(kept));
        timer_.cancel();
        completion_(std::move(body), response, std::nullopt);
    }

    void fail(TransportFailure failure, std::string description) {
        if (done_) {
            return;
        }
        done_ = true;
        timer_.cancel();
        close(std::nullopt);
        completion_(std::nullopt, std::nullopt, TransportError{std::move(description), failure});
    }

    // Called once, before the completion runs, so the next exchange is already under way
    // while this one's completion does its work.
    void close(std::optional<tcp::socket> keep) {
        if (!keep) {
            error_code ignored;
            socket_.close(ignored);
        }
        pool_.release(std::move(keep), remote_);
    }

    static constexpr std::size_t kReadSize = 16 * 1024;
    // A server may send a few interim responses before the final one, not an endless stream.
    static constexpr int kMaxInterimResponses = 8;

    tcp::socket socket_;
    tcp::endpoint remote_;  // what we connect to
    asio::steady_timer timer_;
    Clock::time_point lastProgress_;
    Clock::time_point deadline_;
    Clock::duration idleLimit_{};
    ConnectionPool& pool_;
    HttpRequest request_;
    DataTaskCompletion completion_;
    http::request<http::string_body> message_;
    bool messageBuilt_ = false;
    std::optional<http::request_serializer<http::string_body>> serializer_;
    beast::flat_buffer buffer_;
    // One parser per response read: interim responses each get a fresh one.
    std::optional<http::response_parser<http::string_body>> parser_;
    std::size_t headerBytes_ = 0;  // of the response being read
    std::size_t answerBytes_ = 0;  // on the connection in use
    int interimResponses_ = 0;
    bool repeatable_ = false;
    bool reused_ = false;
    bool connecting_ = false;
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

void ConnectionPool::release(std::optional<tcp::socket> keep, const tcp::endpoint& remote) {
    if (keep) {
        kept_.push_back(Kept{std::move(*keep), remote, Clock::now()});
        armSweep();
    }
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

std::optional<tcp::socket> ConnectionPool::takeKept(const tcp::endpoint& remote,
                                                    Clock::duration maxIdle) {
    const auto now = Clock::now();
    for (auto it = kept_.end(); it != kept_.begin();) {
        --it;
        if (it->remote != remote) {
            continue;
        }
        if (now - it->since >= maxIdle) {
            // Older ones are older still; they stay for a request that may take them.
            return std::nullopt;
        }
        if (stillQuiet(it->socket)) {
            tcp::socket socket = std::move(it->socket);
            kept_.erase(it);
            return socket;
        }
        it = kept_.erase(it);  // closed by the server (or it spoke unasked): closed here too
    }
    return std::nullopt;
}

void ConnectionPool::makeRoom() {
    while (!kept_.empty() && inUse_ + kept_.size() > limit_) {
        kept_.pop_front();
    }
}

void ConnectionPool::armSweep() {
    if (sweepArmed_ || kept_.empty()) {
        return;
    }
    sweepArmed_ = true;
    sweep_.expires_at(kept_.front().since + kMaxIdle);
    sweep_.async_wait([this](error_code) {
        sweepArmed_ = false;
        const auto now = Clock::now();
        while (!kept_.empty() && now - kept_.front().since >= kMaxIdle) {
            kept_.pop_front();
        }
        armSweep();
    });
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
