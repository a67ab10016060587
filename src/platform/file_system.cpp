// SPDX-License-Identifier: MIT
// Directory trees, entry status and the running binary, by the system calls they take.
#include "platform/file_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace nesk::platform {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

}  // namespace

std::error_code makeDirectories(const fs::path& path, mode_t mode, DirectoryMode modeRule) {
    // Walk up only as far as the first level that exists: usually one stat, not one per level.
    std::vector<fs::path> missing;
    for (fs::path step = path; !step.empty(); step = step.parent_path()) {
        struct stat info {};
        if (::stat(step.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return std::make_error_code(std::errc::not_a_directory);
            }
            break;
        }
        missing.push_back(step);
        if (step == step.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
            return lastError();
        }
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

std::optional<fs::path> thisExecutable() {
    std::error_code ec;
    const fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !path.is_absolute() || !fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    return path;
}

bool isSameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> findOnPath(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto end = rest.find(':');
        const auto dir = rest.substr(0, end);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / program;
            if (isExecutableFile(candidate)) {
                return candidate;
            }
        }
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(end + 1);
    }
}

std::optional<EntryStatus> entryStatus(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return EntryStatus{S_ISDIR(info.st_mode), static_cast<mode_t>(info.st_mode & 07777)};
}

bool mayAccess(const fs::path& path, Access access) {
    return ::access(path.c_str(), static_cast<int>(access)) == 0;
}

std::error_code removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return lastError();
    }
    return {};
}

std::optional<uid_t> ownerOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_uid;
}

bool isOurs(uid_t owner) {
    return owner == ::geteuid();
}

std::optional<std::string> localUserName(uid_t uid) {
    std::ifstream passwd("/etc/passwd");
    // name:password:uid:gid:gecos:home:shell
    for (std::string line; std::getline(passwd, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        const auto third = second == std::string::npos ? second : line.find(':', second + 1);
        if (third == std::string::npos || first == 0) {
            continue;
        }
        if (line.compare(second + 1, third - second - 1, std::to_string(uid)) == 0) {
            return line.substr(0, first);
        }
    }
    return std::nullopt;
}

}  // namespace nesk::platform
