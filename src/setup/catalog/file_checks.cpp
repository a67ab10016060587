// SPDX-License-Identifier: MIT
// Set-up's file questions, by the system calls they take.
#include "setup/catalog/file_checks.hpp"

#include "platform/system/file_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace nesk::setup {
namespace fs = std::filesystem;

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
        return platform::lastError();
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

}  // namespace nesk::setup
