// SPDX-License-Identifier: MIT
#include "support/recording.hpp"

namespace nesk::test {

void RecordingLogSink::write(const platform::LogEntry& entry) {
    std::lock_guard lock(mutex_);
    lines_.push_back(
        LoggedLine{entry.level, std::string(entry.subsystem), std::string(entry.category),
                   std::string(entry.format),
                   entry.argument ? std::optional<std::string>(*entry.argument) : std::nullopt});
}

std::vector<LoggedLine> RecordingLogSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingLogSink::errors() const {
    std::vector<std::string> errors;
    for (const auto& line : lines()) {
        if (line.level == platform::LogLevel::error) {
            errors.push_back(line.argument ? line.format + "|" + *line.argument : line.format);
        }
    }
    return errors;
}

std::shared_ptr<RecordingContext> RecordingContext::withMessage(JsonValue message) {
    platform::ExtensionItem item;
    item.userInfo = JsonObject{{platform::SFExtensionMessageKey, std::move(message)}};
    return std::make_shared<RecordingContext>(std::vector<platform::InputItem>{std::move(item)});
}

void RecordingContext::completeRequestReturningItems(std::vector<platform::ExtensionItem> items) {
    std::lock_guard lock(mutex_);
    completions_.push_back(std::move(items));
    changed_.notify_all();
}

void RecordingContext::openURL(const boost::urls::url& url, std::function<void(bool)> completion) {
    {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(url.buffer());
    }
    completion(hostOpens_);
}

std::optional<JsonValue> RecordingContext::waitForReply(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !completions_.empty(); })) {
        return std::nullopt;
    }
    const auto& items = completions_.front();
    if (items.empty() || !items.front().userInfo) {
        return std::nullopt;
    }
    const auto* reply = items.front().userInfo->if_contains(platform::SFExtensionMessageKey);
    return reply ? std::optional<JsonValue>(*reply) : std::nullopt;
}

std::vector<std::vector<platform::ExtensionItem>> RecordingContext::completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
}

std::vector<std::string> RecordingContext::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace nesk::test
