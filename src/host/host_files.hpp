// File operations of the install, uninstall and doctor commands.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nesk::host {

// The whole file, or none with error set.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::error_code& error);

// Replaces path with bytes so that a reader sees the old file or the new one, never a part:
// a temporary file in the same directory, fsync'd, renamed over path, the directory fsync'd.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                    mode_t mode);

// Creates the missing directories of path, each with mode (umask applied unless exactMode).
std::error_code makeDirectories(const std::filesystem::path& path, mode_t mode, bool exactMode);

// The absolute path of the running binary, or none when it cannot be told (or was deleted).
std::optional<std::filesystem::path> thisExecutable();

// A regular file that this user may execute.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace nesk::host
