// SPDX-License-Identifier: MIT
// Splits the browser's byte stream into native-messaging frames: a 32-bit length in native byte
// order, then that many bytes of UTF-8 JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nesk::messaging {

class FrameReader {
  public:
    // The most a browser sends in one message.
    static constexpr std::uint32_t kMaxFrameBytes = 64u * 1024 * 1024;

    // A reader of a stream whose frames are at most `maxFrameBytes` long.
    explicit FrameReader(std::uint32_t maxFrameBytes = kMaxFrameBytes)
        : maxFrameBytes_(maxFrameBytes) {}

    // Hands each complete frame to onFrame. Returns false once a length over the cap was read:
    // that frame is refused unread and the stream cannot be followed any further.
    [[nodiscard]] bool feed(std::string_view bytes,
                            const std::function<void(std::string frame)>& onFrame);

    [[nodiscard]] bool oversized() const { return oversized_; }
    // True when the stream ended inside a frame (or inside its length).
    [[nodiscard]] bool hasPartialFrame() const { return !buffer_.empty(); }

  private:
    std::uint32_t maxFrameBytes_;
    std::string buffer_;
    bool oversized_ = false;
};

}  // namespace nesk::messaging
