// SPDX-License-Identifier: MIT
// Log sinks, the private-argument and debug rules, and Logger's writes.
#include "platform/logs/log.hpp"

#include "platform/logs/journal_sink.hpp"
#include "platform/logs/syslog_sink.hpp"
#include "platform/services.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace nesk::platform {
namespace {

bool environmentFlag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

bool logRevealsPrivateData() {
    static const bool reveal = environmentFlag("NESK_LOG_PRIVATE");
    return reveal;
}

bool logKeepsDebugEntries() {
    static const bool keep = environmentFlag("NESK_LOG_DEBUG");
    return keep;
}

std::string renderLogMessage(const LogEntry& entry) {
    const auto slot = entry.format.find("%s");
    if (slot == std::string_view::npos) {
        return std::string(entry.format);
    }
    std::string message(entry.format.substr(0, slot));
    if (!logRevealsPrivateData()) {
        message.append("<private>");
    } else if (entry.argument) {
        message.append(*entry.argument);
    } else {
        message.append("(null)");
    }
    message.append(entry.format.substr(slot + 2));
    return message;
}

namespace {

// An error line that comes again and again (once per failed request, say) is written at most
// kRepeatsWritten times a minute; how many were held back is said with the next one written.
constexpr int kRepeatsWritten = 5;
constexpr std::chrono::seconds kRepeatWindow{60};

struct Repeats {
    std::chrono::steady_clock::time_point windowStart;
    int written = 0;
    std::uint64_t held = 0;
};

// How many like it were held back before this one, or none when this one is held back too.
std::optional<std::uint64_t> admitRepeat(std::string_view category, std::string_view format) {
    static std::mutex mutex;
    static std::map<std::string, Repeats, std::less<>> seen;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    std::string key(category);
    key.push_back('\n');
    key.append(format);
    auto& repeats = seen[key];
    if (repeats.written == 0 || now - repeats.windowStart >= kRepeatWindow) {
        repeats.windowStart = now;
        repeats.written = 0;
    }
    if (repeats.written >= kRepeatsWritten) {
        ++repeats.held;
        return std::nullopt;
    }
    ++repeats.written;
    return std::exchange(repeats.held, 0);
}

// The system's sinks, with repeated errors held back.
class RepeatLimitedSink final : public LogSink {
  public:
    explicit RepeatLimitedSink(LogSink& inner) : inner_(inner) {}
    void write(const LogEntry& entry) override {
        if (entry.level == LogLevel::error) {
            const auto heldBack = admitRepeat(entry.category, entry.format);
            if (!heldBack) {
                return;
            }
            if (*heldBack > 0) {
                const std::string note = "The next line came " + std::to_string(*heldBack) +
                                         " more times in the last minute and was not written";
                inner_.write(
                    LogEntry{entry.level, entry.subsystem, entry.category, note, std::nullopt});
            }
        }
        inner_.write(entry);
    }
    bool showsPrivateArguments() const override { return inner_.showsPrivateArguments(); }
    bool keepsDebugEntries() const override { return inner_.keepsDebugEntries(); }

  private:
    LogSink& inner_;
};

}  // namespace

bool logsGoToJournal() {
    return journalIsListening(kJournalSocketPath);
}

LogSink& LogSink::systemDefault() {
    static LogSink* const sink = []() -> LogSink* {
        if (logsGoToJournal()) {
            static JournalSink journal;
            static RepeatLimitedSink limited(journal);
            return &limited;
        }
        static SyslogSink systemLog;
        static RepeatLimitedSink limited(systemLog);
        return &limited;
    }();
    return *sink;
}

bool Logger::showsPrivateArguments() {
    return service<LogSink>().showsPrivateArguments();
}

bool Logger::keepsDebugEntries() {
    return service<LogSink>().keepsDebugEntries();
}

void Logger::write(LogLevel level, std::string_view format,
                   std::optional<std::string_view> argument) const {
    service<LogSink>().write(LogEntry{level, subsystem_, category_, format, argument});
}

}  // namespace nesk::platform
