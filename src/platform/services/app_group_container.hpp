// SPDX-License-Identifier: MIT
// The file manager's one service the logic needs: where an app group's shared container is.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nesk::platform {

class FileManager {
  public:
    virtual ~FileManager() = default;
    // The group's container directory, made (mode 0700) when missing; none when the platform
    // gives no location for it, or it is not ours (see isOurPrivateDirectory). Asked afresh on
    // every call: nothing is cached.
    virtual std::optional<std::filesystem::path> containerURLForSecurityApplicationGroupIdentifier(
        std::string_view groupIdentifier) = 0;

    // ${XDG_DATA_HOME:-$HOME/.local/share}/<group>/
    static FileManager& systemDefault();
};

// Whether `directory` is a directory of this user's, which no one else can write into: one
// owned by another user is not, whatever its mode (they could plant or read anything in it).
// Group and other bits of ours are taken away first.
bool isOurPrivateDirectory(const std::filesystem::path& directory);

// Whether another user could replace what `directory` holds: it is owned by someone who is
// neither us nor root, or it may be written by others (without the sticky bit that keeps them
// to their own entries), or by a group that is not ours. A container in such a data home could
// be swapped for a link into their folder between our checks and our writes, so it is refused.
bool writableByAnotherUser(const std::filesystem::path& directory);

}  // namespace nesk::platform
