// SPDX-License-Identifier: MIT
// The real binary against a local server that answers unusably, trickles, belongs to another
// user, or closes the connections it keeps on a short timer: what each download becomes.
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/private_namespaces.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace nesk::host {
namespace {
using test::kNotRunning;

using namespace std::chrono_literals;
using test::BridgeProcess;

const JsonValue kInvalid = JsonObject{{"error", "invalid response from local server"}};

class ServerAnswers : public testing::Test {
  protected:
    ServerAnswers() { test::enterPrivateNetwork(); }

    BridgeProcess start() {
        return BridgeProcess({"chrome-extension://test/"},
                             {{"XDG_DATA_HOME", data.path().string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    }
    // The downloads the fallback stored, by URL.
    std::multiset<std::string> queuedURLs() const {
        std::multiset<std::string> urls;
        const auto file = data.path() / "group.app.nesk" / "pending_safari_downloads.json";
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            return urls;
        }
        auto list = platform::readJson(readFile(file));
        if (list && list->is_array()) {
            for (const auto& record : list->get_array()) {
                if (const auto* url = record.as_object().if_contains("url")) {
                    urls.emplace(url->as_string());
                }
            }
        }
        return urls;
    }
    static std::string readFile(const std::filesystem::path& path) {
        std::string text;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, std::size_t(n));
        }
        if (fd >= 0) {
            close(fd);
        }
        return text;
    }

    test::TempDir data;
    test::FakeOpener opener;
};

// The server had the whole download and answered, only unusably: it may have taken it, so the
// host neither queues it a second time nor says the app is not running. A stall after the
// request went out stays a failed exchange, as before: the download is queued.
TEST_F(ServerAnswers, AnUnusableAnswerIsReportedAndTheDownloadIsNotQueuedAgain) {
    test::FixtureServer server{test::kLocalServerPort};
    const std::string manyInterims = [] {
        std::string interim;
        for (int n = 0; n < 20; ++n) {
            interim += "HTTP/1.1 100 Continue\r\n\r\n";
        }
        return interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    }();
    struct Case {
        const char* name;
        test::Behaviour behaviour;
        bool queued;
    };
    const Case cases[] = {
        {"malformed", test::RawBytes{"SPDY/9 nonsense\r\n\r\n"}, false},
        {"too many interim responses", test::RawBytes{manyInterims}, false},
        {"headers over 64 KiB",
         test::RawBytes{"HTTP/1.1 200 OK\r\nX: " + std::string(64 * 1024, 'h') + "\r\n\r\n{}"},
         false},
        {"a length of 10 GB",
         test::RawBytes{"HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n{}"}, false},
        {"a stall after the request", test::Stall{}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setBehaviour(c.behaviour);
        auto bridge = start();
        const std::string url = "https://h.example/" + std::to_string(n++);
        bridge.writeFrame(R"({"action":"download","url":")" + url + R"("})");
        const auto reply = bridge.readReply();
        ASSERT_TRUE(reply);
        if (c.queued) {
            EXPECT_EQ(reply->as_object().at("status"), "queued") << *reply;
        } else {
            EXPECT_EQ(*reply, kInvalid);
        }
        bridge.closeInput();
        EXPECT_EQ(bridge.waitForExit(), 0);
        EXPECT_EQ(queuedURLs().count(url), c.queued ? 1u : 0u);
        EXPECT_TRUE(server.waitForRequests(std::size_t(n), 1s));
    }
    EXPECT_EQ(opener.waitForRuns(1, 1s).size(), 1u);  // the stalled one's link only
}

// A server that keeps sending a byte now and then, never 2 s apart, holds the exchange only up
// to its total limit.
TEST_F(ServerAnswers, ATricklingServerHoldsAnExchangeOnlyUpToItsLimit) {
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour(test::Trickle{std::vector<std::string>(60, " "), 1500ms});
    auto bridge = start();
    const auto begun = std::chrono::steady_clock::now();
    bridge.writeFrame(R"({"action":"ping"})");
    EXPECT_EQ(bridge.readReply(30s), kNotRunning);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 20s);
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);
}

// Listens on the local server's port as another user and counts what it is sent.
class ForeignServer {
  public:
    explicit ForeignServer(uid_t user) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(bytes_), 0);
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(bytes_[0]);
            // The socket's owner is who made it: made after the change of user.
            if (setuid(user) != 0) {
                _exit(1);
            }
            const int listener = socket(AF_INET, SOCK_STREAM, 0);
            const int yes = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(test::kLocalServerPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                listen(listener, 64) != 0) {
                _exit(1);
            }
            [[maybe_unused]] auto w = write(ready[1], "y", 1);
            std::vector<pollfd> watched{{listener, POLLIN, 0}};
            while (true) {
                poll(watched.data(), watched.size(), -1);
                for (std::size_t i = 0; i < watched.size(); ++i) {
                    if (watched[i].revents == 0) {
                        continue;
                    }
                    if (i == 0) {
                        watched.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
                        continue;
                    }
                    char buffer[4096];
                    const ssize_t n = recv(watched[i].fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        w = write(bytes_[1], buffer, std::size_t(n));
                    } else {
                        close(watched[i].fd);
                        watched[i].fd = -1;
                    }
                }
            }
        }
        close(ready[1]);
        close(bytes_[1]);
        char byte = 0;
        ready_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~ForeignServer() {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        close(bytes_[0]);
    }
    bool ready() const { return ready_; }
    // Every byte sent to it, once it has gone.
    std::string received() {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(bytes_[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, std::size_t(n));
        }
        return text;
    }

  private:
    pid_t child_ = -1;
    int bytes_[2] = {-1, -1};
    bool ready_ = false;
};

// Whatever the descriptor limit, and so whichever descriptor the host cannot get (the
// connection's, or the one that asks the kernel who owns the server), another user's server
// is sent nothing, and every download is answered.
TEST_F(ServerAnswers, AnotherUsersServerGetsNothingAtAnyDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's run-time opens files of its own (UBSan's type check reads "
                    "/proc/self/maps), which a limit this low refuses";
#endif
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    ForeignServer server(65534);
    ASSERT_TRUE(server.ready());
    for (rlim_t limit = 4; limit <= 24; ++limit) {
        SCOPED_TRACE(limit);
        auto bridge = start();
        // Lowered once the host waits for input, so that its set-up went as usual: what it
        // opens from now on is refused past the limit.
        bridge.writeFrame(R"({"action":"nothing"})");
        ASSERT_TRUE(bridge.readReply());
        const rlimit lowered{limit, limit};
        ASSERT_EQ(prlimit(bridge.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
        for (int n = 0; n < 4; ++n) {
            bridge.writeFrame(R"({"action":"download","url":"https://h/a","cookies":"s=1"})");
        }
        for (int n = 0; n < 4; ++n) {
            EXPECT_TRUE(bridge.readReply(15s));
        }
        bridge.closeInput();
        EXPECT_TRUE(bridge.waitForExit(15s));
    }
    EXPECT_EQ(server.received(), "");
}

// The server closes connections idle for 30 ms, and downloads and pings come 20 to 40 ms apart,
// so many find their kept connection just as the server gives up on it. A download either
// reaches the server or is queued, never both and never twice; a ping always gets its answer.
TEST_F(ServerAnswers, AServerClosingIdleConnectionsNeverGetsADownloadTwice) {
    test::FixtureServer server{test::kLocalServerPort, test::Listening{.keepAliveIdle = 30ms}};
    auto bridge = start();
    const JsonValue ok = JsonObject{{"ok", true}};
    std::mt19937 random(22);
    std::uniform_int_distribution<int> pause(20, 40);
    constexpr int kDownloads = 300;
    int fallbacks = 0;
    for (int n = 0; n < kDownloads; ++n) {
        bridge.writeFrame(R"({"action":"download","url":"https://h/)" + std::to_string(n) +
                          R"("})");
        const auto reply = bridge.readReply();
        ASSERT_TRUE(reply);
        if (*reply != ok) {
            EXPECT_EQ(reply->as_object().at("status"), "queued") << *reply;
            ++fallbacks;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        if (n % 3 == 0) {
            bridge.writeFrame(R"({"action":"ping"})");
            EXPECT_EQ(bridge.readReply(), ok);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        }
    }
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(), 0);

    std::multiset<std::string> delivered = queuedURLs();
    for (const auto& request : server.requests()) {
        if (request.target == "/download") {
            delivered.emplace(platform::readJson(request.body)->as_object().at("url").as_string());
        }
    }
    for (int n = 0; n < kDownloads; ++n) {
        EXPECT_EQ(delivered.count("https://h/" + std::to_string(n)), 1u) << n;
    }
    EXPECT_EQ(queuedURLs().size(), std::size_t(fallbacks));
    std::printf("%d of %d downloads took the fallback; %zu connections for %zu requests\n",
                fallbacks, kDownloads, server.connections(), server.requests().size());
    RecordProperty("fallbacks", fallbacks);
}

}  // namespace
}  // namespace nesk::host
