// SPDX-License-Identifier: MIT
// The system journal's native protocol: one datagram per entry, its fields as lines.
#pragma once

#include "platform/logs/log.hpp"
#include "platform/system/descriptor.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nesk::platform {

inline constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

// "NAME=value\n" for each field, or, for a value with a newline in it, "NAME\n", the value's
// length as 64-bit little-endian, the value and "\n".
std::string journalDatagram(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// Whether a datagram socket at `socketPath` takes connections, which is what the journal
// needs; its mere presence says nothing.
[[nodiscard]] bool journalIsListening(const std::string& socketPath);

// Writes entries as MESSAGE, PRIORITY, SYSLOG_IDENTIFIER=nesk-bridge, NESK_SUBSYSTEM and
// NESK_CATEGORY; one too large for a datagram goes in a sealed memfd passed over the socket. An
// entry the journal refuses goes to stderr rather than nowhere.
class JournalSink final : public LogSink {
  public:
    explicit JournalSink(std::string socketPath = kJournalSocketPath);

    void write(const LogEntry& entry) override;

  private:
    std::string socketPath_;
    std::mutex mutex_;
    UniqueFd socket_;
};

// The line written to stderr for an entry when there is no journal.
std::string stderrLogLine(const LogEntry& entry);
// Never waits: a line stderr cannot take now is dropped and counted, and the count is written
// before the next line that goes.
void writeLogLineToStderr(const std::string& line);
// Lines dropped and not reported yet.
std::uint64_t droppedLogLines();

// Writes the entry's stderr line, unless it is an error and a command echoes errors to the
// person itself (ScopedErrorsEchoed).
void writeLogEntryToStderr(const LogEntry& entry);

// While one lives, error entries that would fall back to stderr are left to the command that
// made it, which prints them to the person in its own words (`send`); the journal and the
// system log still get them.
class ScopedErrorsEchoed {
  public:
    ScopedErrorsEchoed();
    ~ScopedErrorsEchoed();
    ScopedErrorsEchoed(const ScopedErrorsEchoed&) = delete;
    ScopedErrorsEchoed& operator=(const ScopedErrorsEchoed&) = delete;
};

}  // namespace nesk::platform
