// SPDX-License-Identifier: MIT
// The questions set-up asks of files and folders: what an entry is, who owns it, whether this
// user may use it, where this binary lives, and removing a manifest.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace nesk::setup {

// The absolute path of the running binary, or none when it cannot be told (or was deleted).
[[nodiscard]] std::optional<std::filesystem::path> thisExecutable();

// Whether both name the same file or folder (links followed); false when either is missing.
[[nodiscard]] bool isSameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// The entry itself, a symbolic link not followed; none when there is no such entry.
struct EntryStatus {
    bool directory = false;
    mode_t permissions = 0;  // the 07777 bits
};
[[nodiscard]] std::optional<EntryStatus> entryStatus(const std::filesystem::path& path);

enum class Access { read = 4, write = 2, execute = 1 };
constexpr Access operator|(Access a, Access b) {
    return static_cast<Access>(static_cast<int>(a) | static_cast<int>(b));
}
// Whether this user may use `path` in every way asked (access(2), with the real ids).
[[nodiscard]] bool mayAccess(const std::filesystem::path& path, Access access);

// Who owns what `path` names (a symbolic link followed); none when there is nothing there.
[[nodiscard]] std::optional<uid_t> ownerOf(const std::filesystem::path& path);
// Whether that owner is the user this process runs as (its effective uid).
[[nodiscard]] bool isOurs(uid_t owner);

// The login name of `uid` from /etc/passwd, read as a file: the static binary has no name
// service modules to ask. None when it is not listed there.
[[nodiscard]] std::optional<std::string> localUserName(uid_t uid);

// Removes a file; one that is not there counts as removed.
[[nodiscard]] std::error_code removeFile(const std::filesystem::path& path);

}  // namespace nesk::setup
