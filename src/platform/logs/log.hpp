// SPDX-License-Identifier: MIT
// The system log: channels made from a subsystem and a category, debug and error levels, and
// lines that are a fixed text with at most one "%s" argument, which is private.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace nesk::platform {

enum class LogLevel { debug, error };

struct LogEntry {
    LogLevel level;
    std::string_view subsystem;
    std::string_view category;
    std::string_view format;                   // the fixed text, "%s" where the argument goes
    std::optional<std::string_view> argument;  // private: redacted unless revealing is on
};

// Whether NESK_LOG_PRIVATE=1 was set when the process started.
[[nodiscard]] bool logRevealsPrivateData();
// Whether NESK_LOG_DEBUG=1 was set when the process started; without it debug entries are
// dropped before anything is rendered or written.
[[nodiscard]] bool logKeepsDebugEntries();

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry& entry) = 0;
    // Whether a private argument is shown anywhere; when it is not, none need be rendered.
    [[nodiscard]] virtual bool showsPrivateArguments() const { return logRevealsPrivateData(); }
    // Whether debug entries reach the sink at all.
    [[nodiscard]] virtual bool keepsDebugEntries() const { return logKeepsDebugEntries(); }

    // journald when its socket is writable at start-up (logsGoToJournal), else the system log
    // socket for errors and stderr for the rest (and for errors it does not take); never stdout.
    static LogSink& systemDefault();
};

// Whether systemDefault() is the journal: its socket takes datagrams now. The one test of it,
// for the sink and for doctor's account of where logs go.
[[nodiscard]] bool logsGoToJournal();

// The text of an entry as a reader sees it: the argument in place of "%s", or "<private>"
// unless NESK_LOG_PRIVATE=1 was set when the process started.
std::string renderLogMessage(const LogEntry& entry);

class Logger {
  public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    void debug(std::string_view format, std::optional<std::string_view> argument = {}) const {
        if (keepsDebugEntries()) {
            write(LogLevel::debug, format, argument);
        }
    }
    // The argument is made by `render` only where it will be shown: a large message is not
    // written out as text just to be logged as "<private>".
    template <class Render>
    requires std::is_invocable_r_v<std::string, Render>
    void debug(std::string_view format, Render&& render) const {
        if (!keepsDebugEntries()) {
            return;
        }
        if (showsPrivateArguments()) {
            const std::string argument = render();
            write(LogLevel::debug, format, argument);
        } else {
            write(LogLevel::debug, format, std::nullopt);
        }
    }
    void error(std::string_view format, std::optional<std::string_view> argument = {}) const {
        write(LogLevel::error, format, argument);
    }

  private:
    [[nodiscard]] static bool showsPrivateArguments();
    [[nodiscard]] static bool keepsDebugEntries();
    void write(LogLevel level, std::string_view format,
               std::optional<std::string_view> argument) const;

    std::string subsystem_;
    std::string category_;
};

}  // namespace nesk::platform
