#include "platform/log.hpp"

#include "platform/services.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace nesk::platform {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// sd_journal_send reports success even with no journal listening, so ask the socket itself.
bool journalIsListening() {
    if (access(kJournalSocket, W_OK) != 0) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kJournalSocket, sizeof(address.sun_path) - 1);
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

class JournalSink final : public LogSink {
  public:
    void write(const LogEntry& entry) override {
        const std::string message = renderLogMessage(entry);
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d",
                        entry.level == LogLevel::error ? LOG_ERR : LOG_DEBUG,
                        "SYSLOG_IDENTIFIER=nesk-bridge", "NESK_SUBSYSTEM=%.*s",
                        static_cast<int>(entry.subsystem.size()), entry.subsystem.data(),
                        "NESK_CATEGORY=%.*s", static_cast<int>(entry.category.size()),
                        entry.category.data(), nullptr);
    }
};

class StderrSink final : public LogSink {
  public:
    void write(const LogEntry& entry) override {
        std::string line = "nesk-bridge[";
        line.append(entry.subsystem).append(":").append(entry.category).append("] ");
        line.append(entry.level == LogLevel::error ? "error: " : "debug: ");
        line.append(renderLogMessage(entry));
        line.push_back('\n');
        // One write per line keeps lines from several threads apart.
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

  private:
    std::mutex mutex_;
};

}  // namespace

bool logRevealsPrivateData() {
    static const bool reveal = [] {
        const char* value = std::getenv("NESK_LOG_PRIVATE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return reveal;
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

LogSink& LogSink::systemDefault() {
    static LogSink* const sink = []() -> LogSink* {
        if (journalIsListening()) {
            static JournalSink journal;
            return &journal;
        }
        static StderrSink standardError;
        return &standardError;
    }();
    return *sink;
}

void Logger::write(LogLevel level, std::string_view format,
                   std::optional<std::string_view> argument) const {
    service<LogSink>().write(LogEntry{level, subsystem_, category_, format, argument});
}

}  // namespace nesk::platform
