// SPDX-License-Identifier: MIT
// Reply slots kept in arrival order and written as frames once each is ready.
#include "host/reply_output.hpp"

#include "messaging/frame.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nesk::host {

ReplyOutput::ReplyOutput(platform::UniqueFd fd) : fd_(std::move(fd)) {
    const int flags = fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) {
        fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
}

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

namespace {

// A queued download's reply is true without the link it carries: the download is stored, and
// the extension must not be told it failed and send it again.
std::optional<JsonValue> withoutTheLink(const JsonValue& reply) {
    const auto* object = reply.if_object();
    if (object == nullptr || !object->contains("schemeURL")) {
        return std::nullopt;
    }
    const auto* status = object->if_contains("status");
    if (status == nullptr || !status->is_string() || status->get_string() != "queued") {
        return std::nullopt;
    }
    JsonObject shorter = *object;
    shorter.erase("schemeURL");
    return shorter;
}

// The reply's text, or the error reply that stands in for it.
std::string replyText(const JsonValue& reply, std::size_t room) {
    auto text = platform::writeJson(reply);
    if (!text) {
        return R"({"error":"reply could not be encoded"})";
    }
    if (text->size() > room) {
        if (const auto shorter = withoutTheLink(reply)) {
            return replyText(*shorter, room);
        }
        return R"({"error":"reply too large for the browser"})";
    }
    return std::move(*text);
}

}  // namespace

std::string ReplyOutput::replyFrame(const JsonValue& reply) {
    return messaging::encodeFrame(replyText(reply, kMaxReplyBytes));
}

std::string ReplyOutput::encodeCorrelatedFrame(const JsonValue& id, const JsonValue& reply) {
    // The envelope keeps its id whatever becomes of the reply, or the extension could never
    // match the answer to its message.
    const std::string idText = platform::writeJson(id).value_or("null");
    const std::string head = R"({"id":)" + idText + R"(,"reply":)";
    if (head.size() + 1 >= kMaxReplyBytes) {
        return replyFrame(JsonObject{{"error", "reply too large for the browser"}});
    }
    return messaging::encodeFrame(head + replyText(reply, kMaxReplyBytes - head.size() - 1) + "}");
}

void ReplyOutput::complete(std::uint64_t slot, JsonValue reply) {
    std::unique_lock lock(mutex_);
    const auto found = slots_.find(slot);
    if (found == slots_.end() || found->second.frame) {
        return;  // a second reply to the same message is dropped
    }
    if (found->second.id) {
        queueFrame(encodeCorrelatedFrame(*found->second.id, reply));
        slots_.erase(found);
    } else {
        found->second.frame = replyFrame(reply);
        waitingFrameBytes_ += found->second.frame->size();
        // Send this reply and every later one that is ready, in arrival order.
        for (auto next = slots_.begin(); next != slots_.end();) {
            if (next->second.id) {
                ++next;
                continue;
            }
            if (!next->second.frame) {
                break;
            }
            waitingFrameBytes_ -= next->second.frame->size();
            queueFrame(std::move(*next->second.frame));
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

std::size_t ReplyOutput::heldBytes() const {
    std::lock_guard lock(mutex_);
    return waitingFrameBytes_ + (unwritten_.size() - written_);
}

bool ReplyOutput::partlyWritten() const {
    std::lock_guard lock(mutex_);
    return written_ < unwritten_.size() && written_ != frameStart_;
}

// Called with the mutex held, so frames never interleave.
void ReplyOutput::queueFrame(std::string frame) {
    if (closed_) {
        return;  // the browser has gone; later replies have nowhere to go
    }
    if (unwritten_.empty()) {
        unwritten_ = std::move(frame);
    } else {
        unwritten_.append(frame);
    }
    frameEnds_.push_back(unwritten_.size());
}

bool ReplyOutput::flush() {
    std::lock_guard lock(mutex_);
    while (written_ < unwritten_.size()) {
        const ssize_t n =
            write(fd_.get(), unwritten_.data() + written_, unwritten_.size() - written_);
        if (n > 0) {
            written_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;  // the pipe is full; the loop waits for room
        } else {
            closed_ = true;  // the browser has gone
            written_ = unwritten_.size();
        }
    }
    if (written_ == unwritten_.size()) {
        unwritten_.clear();
        written_ = 0;
        frameEnds_.clear();
        frameStart_ = 0;
        return true;
    }
    while (!frameEnds_.empty() && frameEnds_.front() <= written_) {
        frameStart_ = frameEnds_.front();
        frameEnds_.pop_front();
    }
    // What the pipe has taken goes, a whole frame at a time.
    if (frameStart_ > kMaxReplyBytes) {
        unwritten_.erase(0, frameStart_);
        for (auto& end : frameEnds_) {
            end -= frameStart_;
        }
        written_ -= frameStart_;
        frameStart_ = 0;
    }
    return false;
}

}  // namespace nesk::host
