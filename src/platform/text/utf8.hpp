// SPDX-License-Identifier: MIT
// The UTF-8 and byte-scanning pieces the JSON writer shares with isValidUtf8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nesk::platform {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101u;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// High bit of each byte of `word` that is zero set, exact as to whether there is one.
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
    return (word - kEachByte) & ~word & kHighBits;
}

// The length of the well-formed UTF-8 sequence of at least two bytes at `bytes`, or 0 where
// there is none (a stray continuation byte, a truncated, overlong or surrogate sequence, or a
// code point beyond U+10FFFF).
std::size_t multiByteSequenceLength(const unsigned char* bytes, std::size_t left);

}  // namespace nesk::platform
