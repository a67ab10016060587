// Writes reply frames to the browser. Replies to plain messages leave in the order their
// messages arrived; replies to correlated messages ({"id", "message"}) leave as soon as ready.
#pragma once

#include "platform/descriptor.hpp"
#include "platform/json.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nesk::host {

class ReplyOutput {
  public:
    // The most a browser accepts in one message.
    static constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

    // Writes to `fd` and owns it: a reply completing late still finds the descriptor it was
    // meant for, never a number reused by something else.
    explicit ReplyOutput(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    ReplyOutput(const ReplyOutput&) = delete;
    ReplyOutput& operator=(const ReplyOutput&) = delete;

    // Called in arrival order, once per frame, before the frame is handled.
    std::uint64_t reserveOrdered();
    std::uint64_t reserveImmediate(JsonValue id);

    // From any thread, once per reserved slot.
    void complete(std::uint64_t slot, JsonValue reply);

    std::size_t outstanding() const;
    // Readable after each completion; the host's loop waits on it at end of input.
    int completionFd() const { return completed_.fd(); }
    void drainCompletionFd() const { completed_.drain(); }

    // The frame bytes for a reply: length prefix and compact JSON, or an error reply in its
    // place when the reply cannot be encoded or exceeds what the browser accepts.
    static std::string encodeFrame(const JsonValue& reply);
    // The same for {"id": id, "reply": reply}; a reply that cannot go is replaced inside the
    // envelope, so the id still arrives. Only an id too large for any frame loses it.
    static std::string encodeCorrelatedFrame(const JsonValue& id, const JsonValue& reply);

  private:
    struct Slot {
        std::optional<JsonValue> id;  // correlated replies only
        std::optional<std::string> frame;
    };

    void writeFrame(const std::string& frame);

    platform::UniqueFd fd_;
    platform::EventCounter completed_;
    mutable std::mutex mutex_;
    std::uint64_t nextSlot_ = 0;
    std::map<std::uint64_t, Slot> slots_;
    bool closed_ = false;
};

}  // namespace nesk::host
