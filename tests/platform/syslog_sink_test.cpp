// SPDX-License-Identifier: MIT
// The system-log writer against stand-in /dev/log sockets.
#include "platform/logs/syslog_sink.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>

namespace nesk::platform {
namespace {

// A socket of our own standing in for /dev/log, of either kind.
class SystemLogStandIn {
  public:
    SystemLogStandIn(std::string path, int type) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
    }
    ~SystemLogStandIn() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // What one datagram, or one stream connection until its end, brought; none within 100 ms.
    std::optional<std::string> receive(int type) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1) {
            return std::nullopt;
        }
        std::string got(64 * 1024, '\0');
        if (type == SOCK_DGRAM) {
            const ssize_t n = ::recv(fd_, got.data(), got.size(), 0);
            got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
            return got;
        }
        const int peer = ::accept(fd_, nullptr, nullptr);
        std::string all;
        for (ssize_t n; (n = ::read(peer, got.data(), got.size())) > 0;) {
            all.append(got.data(), static_cast<std::size_t>(n));
        }
        ::close(peer);
        return all;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(SyslogSink, ErrorsGoToTheSystemLogAsSyslogLinesAndTheRestToStderr) {
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "datagram socket" : "stream socket");
        test::TempDir dir;
        SystemLogStandIn systemLog((dir.path() / "log").string(), type);
        ASSERT_TRUE(systemLog.bound());
        SyslogSink sink(systemLog.path());

        testing::internal::CaptureStderr();
        sink.write(LogEntry{LogLevel::error, "app.nesk.extension", "relay", "no answer", {}});
        sink.write(LogEntry{LogLevel::debug, "app.nesk.extension", "relay", "detail", {}});
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "nesk-bridge[app.nesk.extension:relay] debug: detail\n");

        const auto line = systemLog.receive(type);
        ASSERT_TRUE(line);
        const std::regex expected(
            "<11>[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
            "nesk-bridge\\[" +
            std::to_string(::getpid()) + "\\]: \\[app.nesk.extension:relay\\] no answer" +
            (type == SOCK_STREAM ? std::string(1, '\0') : ""));
        EXPECT_TRUE(std::regex_match(*line, expected)) << *line;
        EXPECT_EQ(systemLog.receive(type), std::nullopt);  // the debug entry did not come
    }
}

TEST(SyslogSink, WithoutASystemLogErrorsStillReachStderr) {
    test::TempDir dir;
    SyslogSink sink((dir.path() / "none").string());
    testing::internal::CaptureStderr();
    sink.write(LogEntry{LogLevel::error, "sub", "cat", "still seen", {}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nesk-bridge[sub:cat] error: still seen\n");
}

TEST(SyslogSink, ALongLineIsCutOnACharacterBoundary) {
    std::string message;
    while (message.size() < 3 * kLongestSyslogLine) {
        message += "\xE2\x82\xAC";  // three bytes each
    }
    for (const std::size_t shift : {0, 1, 2}) {
        const std::string text = std::string(shift, 'a') + message;
        const LogEntry entry{LogLevel::error, "s", "c", text, {}};
        const std::string line = syslogLine(entry, 0, 1);
        EXPECT_LE(line.size(), kLongestSyslogLine);
        EXPECT_GT(line.size(), kLongestSyslogLine - 3);
        EXPECT_EQ(line.substr(line.size() - 3), "\xE2\x82\xAC") << shift;
    }
}

}  // namespace
}  // namespace nesk::platform
