// SPDX-License-Identifier: MIT
// The native-messaging frame reader over arbitrary bytes in arbitrary chunks. Whatever the
// chunking, it must hand over exactly the frames a whole-stream reading finds, allocate nothing
// for a length over its cap, and stay stopped once it has read one.
//
// Input: one byte n, then n chunk sizes (one byte each, used in turn; 0 feeds an empty chunk),
// then the stream. With n = 0 the stream is fed whole.

#include "fuzz_support.hpp"
#include "messaging/frame_reader.hpp"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nesk::messaging::FrameReader;

bool watching = false;
std::size_t largestAllocation = 0;

void onAllocation(const volatile void*, std::size_t size) {
    if (watching) {
        largestAllocation = std::max(largestAllocation, size);
    }
}
void onRelease(const volatile void*) {}

struct ExpectedFrame {
    std::string_view bytes;
    std::size_t end;  // stream offset at which the frame is complete
};

struct WholeStream {
    std::vector<ExpectedFrame> frames;
    std::size_t oversizedAt = std::string_view::npos;  // offset once an over-cap length is read
};

WholeStream readWhole(std::string_view stream) {
    WholeStream whole;
    std::size_t offset = 0;
    while (stream.size() - offset >= sizeof(std::uint32_t)) {
        std::uint32_t length = 0;
        std::memcpy(&length, stream.data() + offset, sizeof(length));
        if (length > FrameReader::kMaxFrameBytes) {
            whole.oversizedAt = offset + sizeof(length);
            break;
        }
        if (stream.size() - offset - sizeof(length) < length) {
            break;
        }
        whole.frames.push_back(
            {stream.substr(offset + sizeof(length), length), offset + sizeof(length) + length});
        offset += sizeof(length) + length;
    }
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(onAllocation, onRelease);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunkCount = std::min<std::size_t>(data[0], size - 1);
    const std::uint8_t* chunkSizes = data + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1 + chunkCount),
                                  size - 1 - chunkCount);
    const WholeStream whole = readWhole(stream);

    FrameReader reader;
    std::vector<std::string> received;
    const auto onFrame = [&](std::string frame) { received.push_back(std::move(frame)); };
    // Frames complete within the first `fed` bytes, and whether the reader must have stopped.
    const auto checkAfter = [&](std::size_t fed, bool accepted) {
        const bool stopped = fed >= whole.oversizedAt;
        NESK_FUZZ_CHECK(accepted == !stopped);
        NESK_FUZZ_CHECK(reader.oversized() == stopped);
        std::size_t complete = 0;
        std::size_t consumed = 0;
        while (complete < whole.frames.size() && whole.frames[complete].end <= fed) {
            consumed = whole.frames[complete].end;
            ++complete;
        }
        NESK_FUZZ_CHECK(received.size() == complete);
        for (std::size_t i = 0; i < complete; ++i) {
            NESK_FUZZ_CHECK(received[i] == whole.frames[i].bytes);
        }
        if (!stopped) {
            NESK_FUZZ_CHECK(reader.hasPartialFrame() == (fed > consumed));
        }
    };

    largestAllocation = 0;
    std::size_t fed = 0;
    std::size_t nextSize = 0;
    std::size_t emptyRun = 0;
    while (fed < stream.size()) {
        std::size_t chunk = stream.size() - fed;
        if (chunkCount > 0) {
            chunk = std::min<std::size_t>(chunkSizes[nextSize++ % chunkCount], chunk);
            // Sizes that are all zero would never get through the stream.
            emptyRun = chunk == 0 ? emptyRun + 1 : 0;
            if (emptyRun > chunkCount) {
                chunk = stream.size() - fed;
            }
        }
        watching = true;
        const bool accepted = reader.feed(stream.substr(fed, chunk), onFrame);
        watching = false;
        fed += chunk;
        checkAfter(fed, accepted);
    }

    // Once stopped, nothing more is read, however well-formed it is.
    if (reader.oversized()) {
        const char zeroLengthFrame[4] = {};
        watching = true;
        const bool accepted = reader.feed({zeroLengthFrame, sizeof zeroLengthFrame}, onFrame);
        watching = false;
        NESK_FUZZ_CHECK(!accepted);
        NESK_FUZZ_CHECK(received.size() == whole.frames.size());
    }

    // A pending frame within the cap may be reserved whole; an over-cap length never is. Any
    // other allocation grows with the bytes actually fed.
    const std::size_t allowed = std::max<std::size_t>(
        FrameReader::kMaxFrameBytes + sizeof(std::uint32_t) + 1, 4 * stream.size() + 64);
    NESK_FUZZ_CHECK(largestAllocation <= allowed);
    return 0;
}
