// SPDX-License-Identifier: MIT
// The native-messaging frame: a 32-bit length in native byte order, then that many bytes of
// UTF-8 JSON. The reading side is FrameReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nesk::messaging {

// The most a browser accepts in one message from the host.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// The length prefix followed by `json`, ready to write.
inline std::string encodeFrame(std::string_view json) {
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string frame(sizeof(length), '\0');
    std::memcpy(frame.data(), &length, sizeof(length));
    frame.append(json);
    return frame;
}

}  // namespace nesk::messaging
