// Reply slots kept in arrival order and written as frames once each is ready.
#include "host/reply_output.hpp"

#include "host/frame.hpp"

namespace nesk::host {

std::uint64_t ReplyOutput::reserveOrdered() {
    std::lock_guard lock(mutex_);
    slots_.emplace(nextSlot_, Slot{});
    return nextSlot_++;
}

std::uint64_t ReplyOutput::reserveImmediate(JsonValue id) {
    std::lock_guard lock(mutex_);
    slots_.emplace(nextSlot_, Slot{std::move(id), std::nullopt});
    return nextSlot_++;
}

std::string ReplyOutput::encodeFrame(const JsonValue& reply) {
    auto text = platform::writeJson(reply);
    if (!text) {
        text = R"({"error":"reply could not be encoded"})";
    } else if (text->size() > kMaxReplyBytes) {
        text = R"({"error":"reply too large for the browser"})";
    }
    return host::encodeFrame(*text);
}

void ReplyOutput::complete(std::uint64_t slot, JsonValue reply) {
    std::unique_lock lock(mutex_);
    const auto found = slots_.find(slot);
    if (found == slots_.end() || found->second.frame) {
        return;  // a second reply to the same message is dropped
    }
    if (found->second.id) {
        JsonObject envelope{{"id", std::move(*found->second.id)}, {"reply", std::move(reply)}};
        const std::string frame = encodeFrame(envelope);
        slots_.erase(found);
        writeFrame(frame);
    } else {
        found->second.frame = encodeFrame(reply);
        // Write this reply and every later one that is ready, in arrival order.
        for (auto next = slots_.begin(); next != slots_.end();) {
            if (next->second.id) {
                ++next;
                continue;
            }
            if (!next->second.frame) {
                break;
            }
            writeFrame(*next->second.frame);
            next = slots_.erase(next);
        }
    }
    lock.unlock();
    completed_.signal();
}

std::size_t ReplyOutput::outstanding() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

// Called with the mutex held, so frames never interleave.
void ReplyOutput::writeFrame(const std::string& frame) {
    if (!closed_ && !platform::writeAll(fd_.get(), frame)) {
        closed_ = true;  // the browser has gone; later replies have nowhere to go
    }
}

}  // namespace nesk::host
