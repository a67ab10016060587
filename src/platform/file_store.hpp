// Whole-file reading and atomic whole-file writing for the app group's stores. Everything written
// here holds download cookies, so files are made private to the user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nesk::platform {

// The whole contents, or none with `error` set (std::errc::no_such_file_or_directory when
// nothing is there).
std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::error_code& error);

// Stores files are private to their user.
inline constexpr mode_t kPrivateFileMode = 0600;

// Replaces `file` with `contents` so that a reader, or a crash at any point, sees either the old
// file or the new one: a temporary file in the same directory is written, synced and renamed over
// the target, then the directory is synced. The new file gets `mode`. The reason when any of it
// failed; the target is then as it was.
std::error_code writeWholeFileAtomically(const std::filesystem::path& file,
                                         std::string_view contents, mode_t mode = kPrivateFileMode);

// Keeps whatever is at `file` (a file of any content, or even a directory) beside it under
// "<name>.unreadable-<UTC time>", never replacing anything already there; the target itself
// may stay in place. The reason when it could not be kept (then the caller must not write over
// the target).
std::error_code setAsideUnreadable(const std::filesystem::path& file);

}  // namespace nesk::platform
