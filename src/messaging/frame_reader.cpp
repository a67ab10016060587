// SPDX-License-Identifier: MIT
// Splitting the input stream into frames, refusing a length over the cap.
#include "messaging/frame_reader.hpp"

#include <cstring>

namespace nesk::messaging {

bool FrameReader::feed(std::string_view bytes,
                       const std::function<void(std::string frame)>& onFrame) {
    if (oversized_) {
        return false;
    }
    buffer_.append(bytes);
    std::size_t offset = 0;
    while (buffer_.size() - offset >= sizeof(std::uint32_t)) {
        std::uint32_t length = 0;
        std::memcpy(&length, buffer_.data() + offset, sizeof(length));
        if (length > maxFrameBytes_) {
            oversized_ = true;
            buffer_.clear();
            return false;
        }
        const std::size_t frameEnd = offset + sizeof(length) + length;
        if (buffer_.size() < frameEnd) {
            // Make room for the rest of this frame at once rather than growing by chunks.
            buffer_.reserve(frameEnd - offset);
            break;
        }
        onFrame(buffer_.substr(offset + sizeof(length), length));
        offset = frameEnd;
    }
    buffer_.erase(0, offset);
    return true;
}

}  // namespace nesk::messaging
