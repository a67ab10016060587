// SPDX-License-Identifier: MIT
// Test doubles for the extension host and the log: they record what the code under test did.
#pragma once

#include "platform/logs/log.hpp"
#include "platform/services.hpp"
#include "platform/services/extension_context.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nesk::test {

struct LoggedLine {
    platform::LogLevel level;
    std::string subsystem;
    std::string category;
    std::string format;
    std::optional<std::string> argument;
};

// Captures every log line while it exists.
class RecordingLogSink final : public platform::LogSink {
  public:
    RecordingLogSink() : scope_(*this) {}
    void write(const platform::LogEntry& entry) override;
    bool showsPrivateArguments() const override { return true; }  // the tests read them
    bool keepsDebugEntries() const override { return true; }      // and the debug lines
    std::vector<LoggedLine> lines() const;
    // The error-level lines, as "format" or "format|argument".
    std::vector<std::string> errors() const;

  private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
    platform::ScopedService<platform::LogSink> scope_;
};

// An extension context whose input items the test sets and whose completions it reads.
class RecordingContext final : public platform::ExtensionContext {
  public:
    explicit RecordingContext(std::vector<platform::InputItem> items, bool hostOpens = false)
        : items_(std::move(items)), hostOpens_(hostOpens) {}
    // A context whose first item carries message under the message key.
    static std::shared_ptr<RecordingContext> withMessage(JsonValue message);

    const std::vector<platform::InputItem>& inputItems() const override { return items_; }
    void completeRequestReturningItems(std::vector<platform::ExtensionItem> items) override;
    void openURL(const boost::urls::url& url, std::function<void(bool)> completion) override;

    // The reply object of the first completion; waits for it up to timeout, longer than any
    // exchange with the local server may last.
    std::optional<JsonValue> waitForReply(
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::vector<std::vector<platform::ExtensionItem>> completions() const;
    std::vector<std::string> openedURLs() const;

  private:
    std::vector<platform::InputItem> items_;
    bool hostOpens_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<platform::ExtensionItem>> completions_;
    std::vector<std::string> opened_;
};

}  // namespace nesk::test
