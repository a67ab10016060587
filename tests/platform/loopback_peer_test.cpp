// SPDX-License-Identifier: MIT
// The owner check of the loopback server, against our own and another user's listener.
#include "platform/net/loopback_peer.hpp"
#include "platform/net/http_client.hpp"
#include "support/fixture_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

namespace nesk::platform {
namespace {

using boost::asio::ip::tcp;

TEST(LoopbackPeer, TheKernelNamesTheOwnerOfOurOwnServer) {
    test::FixtureServer server;
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    EXPECT_EQ(loopbackPeerOwner(socket.local_endpoint(), socket.remote_endpoint()).owner, geteuid());
}

// A server run by another user: it listens, then reports every byte it was sent.
class ForeignServer {
  public:
    explicit ForeignServer(uid_t user) {
        int portPipe[2], bytesPipe[2];
        EXPECT_EQ(pipe(portPipe), 0);
        EXPECT_EQ(pipe(bytesPipe), 0);
        child_ = fork();
        if (child_ == 0) {
            close(portPipe[0]);
            close(bytesPipe[0]);
            if (setuid(user) != 0) {
                _exit(1);
            }
            const int listener = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof(address);
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            listen(listener, 4);
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
            const std::uint16_t port = ntohs(address.sin_port);
            [[maybe_unused]] auto w = write(portPipe[1], &port, sizeof(port));
            close(portPipe[1]);
            const int connection = accept(listener, nullptr, nullptr);
            char buffer[4096];
            const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
            [[maybe_unused]] auto r = write(bytesPipe[1], buffer, n > 0 ? std::size_t(n) : 0);
            _exit(0);
        }
        close(portPipe[1]);
        close(bytesPipe[1]);
        EXPECT_EQ(read(portPipe[0], &port_, sizeof(port_)), ssize_t(sizeof(port_)));
        close(portPipe[0]);
        bytes_ = bytesPipe[0];
    }
    ~ForeignServer() {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        close(bytes_);
    }
    std::uint16_t port() const { return port_; }
    // What reached the server, once it has gone.
    std::string received() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(bytes_, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, std::size_t(n));
        }
        return text;
    }

  private:
    pid_t child_ = -1;
    std::uint16_t port_ = 0;
    int bytes_ = -1;
};

TEST(LoopbackPeer, AServerOfAnotherUserIsNeverSentTheRequest) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    ForeignServer server(65534);
    HttpRequest request{
        boost::urls::url("http://127.0.0.1:" + std::to_string(server.port()) + "/download"), 2.0};
    request.httpMethod = "POST";
    request.httpBody = R"({"cookies":"secret"})";
    std::promise<std::optional<TransportError>> outcome;
    HttpClient::sharedSession()
        .dataTaskWithRequest(std::move(request),
                             [&](std::optional<std::string>, std::optional<HttpResponse>,
                                 std::optional<TransportError> error) { outcome.set_value(error); })
        .resume();
    const auto error = outcome.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find("belongs to another user (uid 65534)"),
              std::string::npos)
        << error->localizedDescription;
    EXPECT_EQ(server.received(), "");
}

}  // namespace
}  // namespace nesk::platform
