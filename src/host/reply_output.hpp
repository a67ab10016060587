// SPDX-License-Identifier: MIT
// Writes reply frames to the browser. Replies to plain messages leave in the order their
// messages arrived; replies to correlated messages ({"id", "message"}) leave as soon as ready.
// Completing a reply never waits for the pipe: the frame joins the bytes the host's loop
// writes as the pipe takes them, so a browser that stops reading holds up no other thread.
#pragma once

#include "messaging/frame.hpp"
#include "platform/system/descriptor.hpp"
#include "platform/text/json.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nesk::host {

class ReplyOutput {
  public:
    static constexpr std::size_t kMaxReplyBytes = messaging::kMaxReplyBytes;

    // Writes to `fd` and owns it: a reply completing late still finds the descriptor it was
    // meant for, never a number reused by something else. The descriptor is made non-blocking.
    explicit ReplyOutput(platform::UniqueFd fd);
    ReplyOutput(const ReplyOutput&) = delete;
    ReplyOutput& operator=(const ReplyOutput&) = delete;

    // Called in arrival order, once per frame, before the frame is handled.
    std::uint64_t reserveOrdered();
    std::uint64_t reserveImmediate(JsonValue id);

    // From any thread, once per reserved slot.
    void complete(std::uint64_t slot, JsonValue reply);

    // Slots not written yet: not completed, or completed and waiting for an earlier one.
    std::size_t outstanding() const;
    // Bytes of reply frames made and not yet taken by the pipe.
    std::size_t heldBytes() const;
    // Whether the pipe has taken part of a frame and not the rest.
    [[nodiscard]] bool partlyWritten() const;
    // From the host's loop: writes what the pipe takes now, without waiting. True when every
    // completed frame has been written (or the browser has gone and nothing can be).
    [[nodiscard]] bool flush();
    // The descriptor to poll for room while flush() leaves bytes unwritten.
    int fd() const { return fd_.get(); }
    // Readable after each completion.
    int completionFd() const { return completed_.fd(); }
    void drainCompletionFd() const { completed_.drain(); }

    // The frame bytes for a reply: length prefix and compact JSON, or an error reply in its
    // place when the reply cannot be encoded or exceeds what the browser accepts.
    static std::string replyFrame(const JsonValue& reply);
    // The same for {"id": id, "reply": reply}; a reply that cannot go is replaced inside the
    // envelope, so the id still arrives. Only an id too large for any frame loses it.
    static std::string encodeCorrelatedFrame(const JsonValue& id, const JsonValue& reply);

  private:
    struct Slot {
        std::optional<JsonValue> id;  // correlated replies only
        std::optional<std::string> frame;
    };

    void queueFrame(std::string frame);

    platform::UniqueFd fd_;
    platform::EventCounter completed_;
    mutable std::mutex mutex_;
    std::uint64_t nextSlot_ = 0;
    std::map<std::uint64_t, Slot> slots_;
    std::string unwritten_;              // whole frames, in the order they leave
    std::size_t written_ = 0;            // bytes of unwritten_ the pipe has already taken
    std::size_t waitingFrameBytes_ = 0;  // frames made and waiting for an earlier slot
    std::deque<std::size_t> frameEnds_;  // where, in unwritten_, each frame not yet taken ends
    std::size_t frameStart_ = 0;         // where the frame being written begins
    bool closed_ = false;
};

}  // namespace nesk::host
