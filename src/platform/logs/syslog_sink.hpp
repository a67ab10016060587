// SPDX-License-Identifier: MIT
// The system log socket, for systems where no journal listens: error entries as syslog lines.
#pragma once

#include "platform/logs/log.hpp"

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

namespace nesk::platform {

inline constexpr const char* kSyslogSocketPath = "/dev/log";

// Receivers cut longer lines or drop them; an entry is cut to this many bytes instead.
inline constexpr std::size_t kLongestSyslogLine = 8192;

// "<PRI>Mmm dd hh:mm:ss nesk-bridge[PID]: [subsystem:category] message", as the C library's
// syslog() writes it for the user facility: local time, no host name; cut to
// kLongestSyslogLine bytes, never inside a UTF-8 sequence.
std::string syslogLine(const LogEntry& entry, std::time_t when, pid_t pid);

// Error entries go to the system log socket; debug entries, and errors it does not take, go to
// stderr as they always did.
class SyslogSink final : public LogSink {
  public:
    explicit SyslogSink(std::string socketPath = kSyslogSocketPath);

    void write(const LogEntry& entry) override;

  private:
    std::string socketPath_;
};

}  // namespace nesk::platform
