// File operations of the install, uninstall and doctor commands.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nesk::setup {

// Whole-file reading and atomic writing are platform::readWholeFile and
// platform::writeWholeFileAtomically (platform/file_store.hpp).

// Creates the missing directories of path, each with mode (umask applied unless exactMode).
std::error_code makeDirectories(const std::filesystem::path& path, mode_t mode, bool exactMode);

// The absolute path of the running binary, or none when it cannot be told (or was deleted).
std::optional<std::filesystem::path> thisExecutable();

// A regular file that this user may execute.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace nesk::setup
