// SPDX-License-Identifier: MIT
// The file-system questions and operations beyond reading and writing stores: making directory
// trees, what an entry is, where this binary lives, and which names are safe as one directory.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nesk::platform {

// errno as an error code, read right after the call that failed.
[[nodiscard]] inline std::error_code lastError() {
    return {errno, std::generic_category()};
}

enum class DirectoryMode {
    umaskApplied,  // the mode as mkdir(2) leaves it
    exact,         // set to the mode whatever the umask, for system-wide folders
};

// Creates the missing directories of `path`, each with `mode`. An ancestor that exists but is
// no directory is an error (not_a_directory); levels that already exist are left as they are.
[[nodiscard]] std::error_code makeDirectories(const std::filesystem::path& path, mode_t mode,
                                              DirectoryMode modeRule = DirectoryMode::umaskApplied);

// A name that stands for exactly one directory below another: not empty, not "." or "..", no
// "/" and no NUL, so nothing built from it can climb out.
[[nodiscard]] bool isSingleDirectoryName(std::string_view name);

// A regular file that this user may execute.
[[nodiscard]] bool isExecutableFile(const std::filesystem::path& path);

// The directories of $PATH in order, empty entries left out; without PATH, the usual ones
// (/usr/local/bin, /usr/bin, /bin).
std::vector<std::filesystem::path> pathDirectories();
// The first executable `program` in pathDirectories().
[[nodiscard]] std::optional<std::filesystem::path> findOnPath(std::string_view program);

}  // namespace nesk::platform
