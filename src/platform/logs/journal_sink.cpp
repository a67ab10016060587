// SPDX-License-Identifier: MIT
// Entries to the journal's socket as datagrams, or a sealed memfd for large ones; to stderr when
// it does not take them.
#include "platform/logs/journal_sink.hpp"

#include "build_settings.hpp"
#include "platform/system/descriptor.hpp"
#include "platform/system/unix_socket_address.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nesk::platform {
namespace {

// Sends `message` to `address` without waiting, going on after interruptions; 0, or the reason
// it was not sent (EAGAIN when the journal has stopped reading and its queue is full).
int sendDatagram(int socket, const sockaddr_un& address, const msghdr& message) {
    msghdr addressed = message;
    addressed.msg_name = const_cast<sockaddr_un*>(&address);
    addressed.msg_namelen = sizeof(address);
    for (;;) {
        if (::sendmsg(socket, &addressed, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// The journal's route for an entry larger than a datagram: its bytes in a sealed memfd, passed
// as the only thing in an empty datagram. Sealed, so that the journal can trust it will not
// change while it reads it.
bool sendThroughMemfd(int socket, const sockaddr_un& address, std::string_view entry) {
    const UniqueFd memory(::memfd_create("journal-data", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    if (!memory || !writeAll(memory.get(), entry) ||
        ::fcntl(memory.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return false;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = memory.get();
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendDatagram(socket, address, message) == 0;
}

std::mutex& stderrMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string journalDatagram(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    std::string datagram;
    for (const auto& [name, value] : fields) {
        datagram.append(name);
        if (value.find('\n') == std::string_view::npos) {
            datagram.push_back('=');
        } else {
            datagram.push_back('\n');
            const std::uint64_t length = value.size();
            for (int shift = 0; shift < 64; shift += 8) {
                datagram.push_back(static_cast<char>((length >> shift) & 0xff));
            }
        }
        datagram.append(value);
        datagram.push_back('\n');
    }
    return datagram;
}

bool journalIsListening(const std::string& socketPath) {
    sockaddr_un address;
    if (access(socketPath.c_str(), W_OK) != 0 || !unixSocketAddress(socketPath, address)) {
        return false;
    }
    const UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return probe &&
           connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

JournalSink::JournalSink(std::string socketPath) : socketPath_(std::move(socketPath)) {}

void JournalSink::write(const LogEntry& entry) {
    const std::string message = renderLogMessage(entry);
    const std::string priority =
        std::to_string(entry.level == LogLevel::error ? LOG_ERR : LOG_DEBUG);
    const std::string datagram = journalDatagram({{"MESSAGE", message},
                                                  {"PRIORITY", priority},
                                                  {"SYSLOG_IDENTIFIER", settings::kProgramName},
                                                  {"NESK_SUBSYSTEM", entry.subsystem},
                                                  {"NESK_CATEGORY", entry.category}});
    bool sent = false;
    {
        std::lock_guard lock(mutex_);
        sockaddr_un address;
        if (!socket_) {
            socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        }
        if (socket_ && unixSocketAddress(socketPath_, address)) {
            iovec bytes{const_cast<char*>(datagram.data()), datagram.size()};
            msghdr message{};
            message.msg_iov = &bytes;
            message.msg_iovlen = 1;
            const int failure = sendDatagram(socket_.get(), address, message);
            sent = failure == 0 || ((failure == EMSGSIZE || failure == ENOBUFS) &&
                                    sendThroughMemfd(socket_.get(), address, datagram));
        }
    }
    // The journal went away, or took neither route: the line still has to be seen.
    if (!sent) {
        writeLogEntryToStderr(entry);
    }
}

std::string stderrLogLine(const LogEntry& entry) {
    std::string line(settings::kProgramName);
    line.push_back('[');
    line.append(entry.subsystem).append(":").append(entry.category).append("] ");
    line.append(entry.level == LogLevel::error ? "error: " : "debug: ");
    line.append(renderLogMessage(entry));
    line.push_back('\n');
    return line;
}

namespace {

// Lines stderr did not take, not yet reported.
std::atomic<std::uint64_t>& droppedLines() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

// Writes `line` to stderr only if that cannot block: a reader that has stopped must not stop
// the host. A pipe or terminal is polled for room first, and one write of at most PIPE_BUF
// bytes into room is never blocked; a socket is sent to without waiting. Stderr's own flags are
// left alone: it is shared with whoever started the host.
bool writeWithoutWaiting(std::string_view line) {
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    if (S_ISSOCK(status.st_mode)) {
        ssize_t sent;
        do {
            sent = ::send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(line.size());
    }
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        return writeAll(STDERR_FILENO, line);
    }
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
        return false;
    }
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(line.size());
}

// A line past PIPE_BUF is cut there, so that it goes in one write or not at all.
std::string_view cutToOneWrite(std::string_view line, std::string& storage) {
    if (line.size() <= PIPE_BUF) {
        return line;
    }
    storage.assign(line.substr(0, PIPE_BUF - 1));
    storage.push_back('\n');
    return storage;
}

std::atomic<int> errorsEchoed{0};

}  // namespace

ScopedErrorsEchoed::ScopedErrorsEchoed() {
    errorsEchoed.fetch_add(1);
}
ScopedErrorsEchoed::~ScopedErrorsEchoed() {
    errorsEchoed.fetch_sub(1);
}

void writeLogEntryToStderr(const LogEntry& entry) {
    if (entry.level == LogLevel::error && errorsEchoed.load() > 0) {
        return;
    }
    writeLogLineToStderr(stderrLogLine(entry));
}

void writeLogLineToStderr(const std::string& line) {
    // One write per line keeps lines from several threads apart.
    std::lock_guard lock(stderrMutex());
    std::fflush(stderr);
    if (const auto dropped = droppedLines().load(std::memory_order_relaxed); dropped > 0) {
        const std::string note = std::string(settings::kProgramName) + ": " + std::to_string(dropped) +
                                 " log lines were dropped: the log did not take them\n";
        if (!writeWithoutWaiting(note)) {
            droppedLines().fetch_add(1, std::memory_order_relaxed);
            return;
        }
        droppedLines().fetch_sub(dropped, std::memory_order_relaxed);
    }
    std::string storage;
    if (!writeWithoutWaiting(cutToOneWrite(line, storage))) {
        droppedLines().fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t droppedLogLines() {
    return droppedLines().load(std::memory_order_relaxed);
}

}  // namespace nesk::platform
