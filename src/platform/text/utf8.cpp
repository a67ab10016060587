// SPDX-License-Identifier: MIT
// Checking UTF-8, eight bytes at a time where the text is ASCII.
#include "platform/text/utf8.hpp"

#include "platform/text/json.hpp"

#include <cstring>

namespace nesk::platform {

std::size_t multiByteSequenceLength(const unsigned char* bytes, std::size_t left) {
    const unsigned char lead = bytes[0];
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((bytes[k] & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (bytes[k] & 0x3F);
    }
    const bool overlong = (length == 2 && codePoint < 0x80) || (length == 3 && codePoint < 0x800) ||
                          (length == 4 && codePoint < 0x10000);
    if (overlong || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Most text is ASCII: skip it eight bytes at a time.
        std::uint64_t word = 0;
        while (size - i >= sizeof(word) &&
               (std::memcpy(&word, bytes + i, sizeof(word)), (word & kHighBits) == 0)) {
            i += sizeof(word);
        }
        if (i == size) {
            break;
        }
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = multiByteSequenceLength(bytes + i, size - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace nesk::platform
