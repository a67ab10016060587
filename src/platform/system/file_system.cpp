// SPDX-License-Identifier: MIT
// Directory trees, entry status and the running binary, by the system calls they take.
#include "platform/system/file_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace nesk::platform {
namespace fs = std::filesystem;

std::error_code makeDirectories(const fs::path& path, mode_t mode, DirectoryMode modeRule) {
    // Walk up only as far as the first level that exists: usually one stat, not one per level.
    std::vector<fs::path> missing;
    // For a/b/c where only a exists, this collects a/b/c and then a/b; a relative path with no
    // existing level ends at the empty parent.
    for (fs::path step = path; !step.empty(); step = step.parent_path()) {
        struct stat info {};
        if (::stat(step.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return std::make_error_code(std::errc::not_a_directory);
            }
            break;
        }
        missing.push_back(step);
        // The root is its own parent, so without this stop a failing stat on it would loop
        // forever.
        if (step == step.parent_path()) {
            break;
        }
    }
    // Collected deepest first, so created in reverse: each mkdir needs its parent in place.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is tolerated because another process may create the level after the stat above,
        // and because a trailing slash lists the same directory twice ("a/b/" and "a/b").
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
            return lastError();
        }
        // mkdir's mode is cut by the umask, chmod's is not: under umask 077 a requested 0755 comes
        // out as 0700 until this call.
        if (modeRule == DirectoryMode::exact && ::chmod(it->c_str(), mode) != 0) {
            return lastError();
        }
    }
    return {};
}

bool isSingleDirectoryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    // The regular-file test matters because directories also pass X_OK, where it means search
    // permission. stat follows symbolic links, so a link to a program counts.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::vector<fs::path> pathDirectories() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<fs::path> directories;
    while (true) {
        const auto end = rest.find(':');
        // "/a::/b" yields /a and /b. On the last entry `end` is npos and substr takes all that
        // remains.
        if (const auto dir = rest.substr(0, end); !dir.empty()) {
            directories.emplace_back(dir);
        }
        if (end == std::string_view::npos) {
            return directories;
        }
        rest.remove_prefix(end + 1);
    }
}

std::optional<fs::path> findOnPath(std::string_view program) {
    for (const auto& dir : pathDirectories()) {
        // An absolute `program` replaces `dir` in this join, so it is tested as it stands.
        fs::path candidate = dir / program;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace nesk::platform
