// SPDX-License-Identifier: MIT
// Log sinks, the private-argument and debug rules, and Logger's writes.
#include "platform/logs/log.hpp"

#include "platform/logs/journal_sink.hpp"
#include "platform/logs/syslog_sink.hpp"
#include "platform/services.hpp"

#include <cstdlib>
#include <cstring>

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

bool logsGoToJournal() {
    return journalIsListening(kJournalSocketPath);
}

LogSink& LogSink::systemDefault() {
    static LogSink* const sink = []() -> LogSink* {
        if (logsGoToJournal()) {
            static JournalSink journal;
            return &journal;
        }
        static SyslogSink systemLog;
        return &systemLog;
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
