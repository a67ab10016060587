#include "platform/journal_sink.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace nesk::platform {
namespace {

using namespace std::string_literals;

// A datagram socket of our own standing in for the journal.
class JournalStandIn {
  public:
    explicit JournalStandIn(std::string path) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~JournalStandIn() { stop(); }
    void stop() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    std::optional<std::string> receive() {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1) {
            return std::nullopt;
        }
        char buffer[65536];
        const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
        return got < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, got));
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(JournalSink, SendsOneDatagramOfFieldsPerEntry) {
    test::TempDir dir;
    JournalStandIn journal((dir.path() / "socket").string());
    ASSERT_TRUE(journal.bound());
    JournalSink sink(journal.path());

    sink.write(LogEntry{LogLevel::error, "app.nesk.extension", "relay", "no answer", {}});
    EXPECT_EQ(journal.receive(),
              "MESSAGE=no answer\nPRIORITY=3\nSYSLOG_IDENTIFIER=nesk-bridge\n"
              "NESK_SUBSYSTEM=app.nesk.extension\nNESK_CATEGORY=relay\n");

    // A value with a newline is sent with its length before it, as is.
    sink.write(LogEntry{LogLevel::debug, "s", "c", "two\nlines", {}});
    EXPECT_EQ(journal.receive(),
              "MESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\nPRIORITY=7\n"
              "SYSLOG_IDENTIFIER=nesk-bridge\nNESK_SUBSYSTEM=s\n"
              "NESK_CATEGORY=c\n"s);
}

TEST(JournalSink, AnEntryTheJournalDoesNotTakeGoesToStderr) {
    test::TempDir dir;
    JournalStandIn journal((dir.path() / "socket").string());
    ASSERT_TRUE(journal.bound());
    JournalSink sink(journal.path());
    journal.stop();

    testing::internal::CaptureStderr();
    sink.write(LogEntry{LogLevel::error, "sub", "cat", "still seen", {}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nesk-bridge[sub:cat] error: still seen\n");
}

TEST(JournalSink, ListeningMeansASocketThatTakesConnections) {
    test::TempDir dir;
    EXPECT_FALSE(journalIsListening((dir.path() / "none").string()));
    JournalStandIn journal((dir.path() / "socket").string());
    ASSERT_TRUE(journal.bound());
    EXPECT_TRUE(journalIsListening(journal.path()));
    journal.stop();  // the file stays behind, with no one reading
    EXPECT_FALSE(journalIsListening(journal.path()));
}

}  // namespace
}  // namespace nesk::platform
