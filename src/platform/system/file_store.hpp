// SPDX-License-Identifier: MIT
// Whole-file reading and atomic whole-file writing for the app group's stores. Everything written
// here holds download cookies, so files are made private to the user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nesk::platform {

// Why a file that is there was not read.
enum class FileRefusal {
    notARegularFile = 1,  // a directory, FIFO, socket or device: never opened for reading
    tooLarge,             // more than FileReadRules::largest bytes
    notOurs,              // owned by another user, where only our own files are read
};
const std::error_category& fileRefusalCategory();
[[nodiscard]] std::error_code make_error_code(FileRefusal refusal);

// What a whole-file read accepts. The generous cap keeps a planted endless file (a symlink to
// /dev/zero, a file grown on purpose) out of memory while a real list of 100 MB still reads.
struct FileReadRules {
    std::uint64_t largest = std::uint64_t{256} << 20;
    // The stores: a file of someone else's (a symlink into their files, say) is not ours to
    // read into a list we hand on.
    bool onlyOurs = false;
};
inline constexpr FileReadRules kStoreFileRules{.onlyOurs = true};

// The whole contents of a regular file, or none with `error` set:
// std::errc::no_such_file_or_directory when nothing is there, a FileRefusal when what is there
// is not read by `rules`, std::errc::not_enough_memory when it could not be held. Opening never
// blocks (a FIFO with no writer, a device), and no allocation failure escapes.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::filesystem::path& file,
                                                       std::error_code& error,
                                                       FileReadRules rules = {});

// Stores files are private to their user.
inline constexpr mode_t kPrivateFileMode = 0600;

// Replaces `file` with `contents` so that a reader, or a crash at any point, sees either the old
// file or the new one: a temporary file in the same directory is written, synced and renamed over
// the target, then the directory is synced. The new file gets `mode`. The reason when any of it
// failed; the target is then as it was.
[[nodiscard]] std::error_code writeWholeFileAtomically(const std::filesystem::path& file,
                                                       std::string_view contents,
                                                       mode_t mode = kPrivateFileMode);

// Keeps whatever is at `file` (a file of any content, or even a directory) beside it under
// "<name>.unreadable-<timeStamp>" (the caller's clock, as utcStamp writes it), never replacing
// anything already there; the target itself may stay in place. The reason when it could not be
// kept (then the caller must not write over the target).
[[nodiscard]] std::error_code setAsideUnreadable(const std::filesystem::path& file,
                                                 std::string_view timeStamp);

// Removes temporary copies of `file` left by writers that died before renaming them: regular
// files of ours named as writeWholeFileAtomically names them, unchanged for at least
// `olderThan`. Call it under the lock that serialises writers of `file`; a live writer's copy
// is younger than that.
void sweepStaleTemporaries(const std::filesystem::path& file, std::chrono::seconds olderThan);

}  // namespace nesk::platform

template <>
struct std::is_error_code_enum<nesk::platform::FileRefusal> : std::true_type {};
