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

// Replaces `file` with `contents` so that a reader, or a crash at any point, sees either the old
// file or the new one: a temporary file in the same directory is written, synced and renamed over
// the target, then the directory is synced. The new file has mode 0600. False when any of it
// failed; the target is then as it was.
bool writeWholeFileAtomically(const std::filesystem::path& file, std::string_view contents);
// The same with the new file's mode given; the reason when it failed.
std::error_code writeWholeFileAtomically(const std::filesystem::path& file,
                                         std::string_view contents, mode_t mode);

// Keeps whatever is at `file` (a file of any content, or even a directory) beside it under
// "<name>.unreadable-<UTC time>", never replacing anything already there; the target itself
// may stay in place. True when it is kept, false when it could not be (then the caller must not
// write over the target).
bool setAsideUnreadable(const std::filesystem::path& file);

}  // namespace nesk::platform
