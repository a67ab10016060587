// Entries to the journal's socket as datagrams, to stderr when it does not take them.
#include "platform/journal_sink.hpp"

#include "platform/descriptor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nesk::platform {
namespace {

bool socketAddressFor(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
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
    if (access(socketPath.c_str(), W_OK) != 0 || !socketAddressFor(socketPath, address)) {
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
                                                  {"SYSLOG_IDENTIFIER", "nesk-bridge"},
                                                  {"NESK_SUBSYSTEM", entry.subsystem},
                                                  {"NESK_CATEGORY", entry.category}});
    bool sent = false;
    {
        std::lock_guard lock(mutex_);
        sockaddr_un address;
        if (!socket_) {
            socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        }
        if (socket_ && socketAddressFor(socketPath_, address)) {
            ssize_t result;
            do {
                result = sendto(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            } while (result < 0 && errno == EINTR);
            sent = result == static_cast<ssize_t>(datagram.size());
        }
    }
    // Too long for one datagram, or the journal went away: the line still has to be seen.
    if (!sent) {
        writeLogLineToStderr(stderrLogLine(entry));
    }
}

std::string stderrLogLine(const LogEntry& entry) {
    std::string line = "nesk-bridge[";
    line.append(entry.subsystem).append(":").append(entry.category).append("] ");
    line.append(entry.level == LogLevel::error ? "error: " : "debug: ");
    line.append(renderLogMessage(entry));
    line.push_back('\n');
    return line;
}

void writeLogLineToStderr(const std::string& line) {
    // One write per line keeps lines from several threads apart.
    std::lock_guard lock(stderrMutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace nesk::platform
