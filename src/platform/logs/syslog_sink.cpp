// SPDX-License-Identifier: MIT
// Syslog lines to /dev/log, as a datagram or, where the socket is a stream one, NUL-terminated.
#include "platform/logs/syslog_sink.hpp"

#include "build_settings.hpp"
#include "platform/logs/journal_sink.hpp"
#include "platform/system/descriptor.hpp"
#include "platform/system/unix_socket_address.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace nesk::platform {
namespace {

// Without waiting: a system log that has stopped reading gets the line on stderr instead.
bool sendLine(const std::string& path, const std::string& line) {
    sockaddr_un address;
    if (!unixSocketAddress(path, address)) {
        return false;
    }
    const auto* target = reinterpret_cast<const sockaddr*>(&address);
    const UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!datagram) {
        return false;
    }
    ssize_t sent;
    do {
        sent = ::sendto(datagram.get(), line.data(), line.size(), MSG_NOSIGNAL, target,
                        sizeof(address));
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(line.size())) {
        return true;
    }
    if (errno != EPROTOTYPE) {
        return false;
    }
    // A stream socket reads lines that end in NUL.
    const UniqueFd stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    return stream && ::connect(stream.get(), target, sizeof(address)) == 0 &&
           writeAll(stream.get(), std::string_view(line.c_str(), line.size() + 1));
}

}  // namespace

std::string syslogLine(const LogEntry& entry, std::time_t when, pid_t pid) {
    const int priority = LOG_USER | (entry.level == LogLevel::error ? LOG_ERR : LOG_DEBUG);
    std::tm parts{};
    char stamp[32] = "Jan  1 00:00:00 ";
    if (localtime_r(&when, &parts) != nullptr) {
        // %b would follow the locale; the protocol wants English month names.
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", kMonths[parts.tm_mon % 12],
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    std::string line = "<" + std::to_string(priority) + ">" + stamp +
                       std::string(settings::kProgramName) + "[" + std::to_string(pid) + "]: [";
    line.append(entry.subsystem).append(":").append(entry.category).append("] ");
    line.append(renderLogMessage(entry));
    if (line.size() > kLongestSyslogLine) {
        std::size_t cut = kLongestSyslogLine;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line.resize(cut);
    }
    return line;
}

SyslogSink::SyslogSink(std::string socketPath) : socketPath_(std::move(socketPath)) {}

void SyslogSink::write(const LogEntry& entry) {
    if (entry.level == LogLevel::error &&
        sendLine(socketPath_, syslogLine(entry, std::time(nullptr), ::getpid()))) {
        return;
    }
    writeLogEntryToStderr(entry);
}

}  // namespace nesk::platform
