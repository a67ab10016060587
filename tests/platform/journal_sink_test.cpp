// SPDX-License-Identifier: MIT
// The journal writer against a socket of ours and the system's own journal daemon.
#include "platform/logs/journal_sink.hpp"

#include "platform/text/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

    std::optional<std::string> receive(int timeoutMs = 5000) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) != 1) {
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

// The system's own journal daemon, run in a mount namespace of its own with an empty /run, so
// that it neither sees nor disturbs a journal of the machine's. Its socket and its files are
// reached through its root in /proc.
class RealJournal {
  public:
    static constexpr const char* kDaemon = "/lib/systemd/systemd-journald";
    static constexpr const char* kReader = "/bin/journalctl";

    RealJournal() {
        if (geteuid() != 0 || access(kDaemon, X_OK) != 0 || access(kReader, X_OK) != 0) {
            return;
        }
        try {
            daemon_ = std::make_unique<test::Child>(
                "unshare",
                std::vector<std::string>{"-m", "sh", "-c",
                                         "mount -t tmpfs tmpfs /run && mkdir -p "
                                         "/run/systemd/journal /run/log/journal && exec " +
                                             std::string(kDaemon)},
                test::EnvironmentChanges{}, test::StandardStreams{}, SIGTERM);
        } catch (const std::exception&) {
            return;
        }
        root_ = "/proc/" + std::to_string(daemon_->pid()) + "/root";
        for (int i = 0; i < 100 && !journalIsListening(socketPath()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    RealJournal(const RealJournal&) = delete;
    RealJournal& operator=(const RealJournal&) = delete;

    bool running() const { return daemon_ && journalIsListening(socketPath()); }
    std::string socketPath() const { return root_ + kJournalSocketPath; }

    // Our entries as the journal's reader gives them, once there are at least `count`.
    std::vector<JsonObject> entries(std::size_t count) const {
        std::vector<JsonObject> found;
        for (int i = 0; i < 100 && found.size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            found.clear();
            // --all: a long field in full, not as null.
            const std::string command = std::string(kReader) + " -D " + root_ +
                                        "/run/log/journal -o json --all --no-pager "
                                        "SYSLOG_IDENTIFIER=nesk-bridge 2>/dev/null";
            FILE* reader = popen(command.c_str(), "r");
            if (reader == nullptr) {
                break;
            }
            std::string output;
            char chunk[65536];
            for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, reader)) > 0;) {
                output.append(chunk, got);
            }
            pclose(reader);
            for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                if (auto value = readJson(std::string_view(output).substr(start, end - start));
                    value && value->is_object()) {
                    found.push_back(std::move(value->as_object()));
                }
            }
        }
        return found;
    }

  private:
    std::unique_ptr<test::Child> daemon_;
    std::string root_;
};

// The reader shows a field as a string, or as an array of bytes where it holds a control
// character.
std::string fieldText(const JsonObject& entry, std::string_view name) {
    const JsonValue* value = entry.if_contains(name);
    if (value == nullptr) {
        return "<missing>";
    }
    if (value->is_string()) {
        return std::string(value->get_string());
    }
    std::string bytes;
    if (value->is_array()) {
        for (const auto& byte : value->get_array()) {
            bytes.push_back(static_cast<char>(byte.to_number<int>()));
        }
    }
    return bytes;
}

TEST(JournalSink, TheSystemsJournalTakesEveryFieldAsWritten) {
    RealJournal journal;
    if (!journal.running()) {
        GTEST_SKIP() << "needs root and the system's journal daemon";
    }
    JournalSink sink(journal.socketPath());
    sink.write(LogEntry{LogLevel::debug, "app.nesk.extension", "handler",
                        "Received message from Safari extension: %s", R"({"cookies":"secret=1"})"});
    sink.write(LogEntry{LogLevel::error, "app.nesk.extension", "handler", "two\nlines", {}});

    const auto entries = journal.entries(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(fieldText(entries[0], "MESSAGE"),
              "Received message from Safari extension: <private>");
    EXPECT_EQ(fieldText(entries[0], "PRIORITY"), "7");
    EXPECT_EQ(fieldText(entries[0], "NESK_SUBSYSTEM"), "app.nesk.extension");
    EXPECT_EQ(fieldText(entries[0], "NESK_CATEGORY"), "handler");
    EXPECT_EQ(fieldText(entries[1], "MESSAGE"), "two\nlines");
    EXPECT_EQ(fieldText(entries[1], "PRIORITY"), "3");
    for (const auto& entry : entries) {
        EXPECT_EQ(writeJson(entry).value_or("").find("secret"), std::string::npos);
    }
}

TEST(JournalSink, AnEntryLargerThanADatagramReachesTheJournalWhole) {
    RealJournal journal;
    if (!journal.running()) {
        GTEST_SKIP() << "needs root and the system's journal daemon";
    }
    // Beyond the largest datagram even where net.core.wmem_max is raised (4 MiB gives ~4.26 MB).
    std::string large(8 << 20, 'x');
    large.replace(0, 5, "start");
    large.replace(large.size() - 3, 3, "end");
    JournalSink sink(journal.socketPath());
    testing::internal::CaptureStderr();
    sink.write(LogEntry{LogLevel::error, "app.nesk.extension", "relay", large, {}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const auto entries = journal.entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(fieldText(entries[0], "MESSAGE"), large);
    EXPECT_EQ(fieldText(entries[0], "NESK_CATEGORY"), "relay");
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

// A journal that stops reading holds nobody up: once its queue is full each entry goes to
// stderr at once instead, and none is lost between the two.
TEST(JournalSink, AJournalThatStopsReadingBlocksNothing) {
    test::TempDir dir;
    JournalStandIn journal((dir.path() / "socket").string());
    ASSERT_TRUE(journal.bound());
    JournalSink sink(journal.path());
    constexpr int kEntries = 2000;
    testing::internal::CaptureStderr();
    for (int n = 0; n < kEntries; ++n) {
        sink.write(LogEntry{LogLevel::error, "sub", "cat", "entry", {}});
    }
    const std::string spilled = testing::internal::GetCapturedStderr();
    int onStderr = 0;
    for (std::size_t at = 0; (at = spilled.find("error: entry\n", at)) != std::string::npos;
         ++at) {
        ++onStderr;
    }
    int inJournal = 0;
    while (journal.receive(0)) {
        ++inJournal;
    }
    EXPECT_GT(onStderr, 0);
    EXPECT_EQ(onStderr + inJournal, kEntries);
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
