// SPDX-License-Identifier: MIT
// The file manager's one service the logic needs: where an app group's shared container is.
// Keeps the names of the platform the logic was written for (FileManager,
// containerURLForSecurityApplicationGroupIdentifier): docs/design.md,
// "Names kept from the platform".
#pragma once

#include "build_settings.hpp"
#include "platform/system/descriptor.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace nesk::platform {

class FileManager {
  public:
    virtual ~FileManager() = default;
    // The group's container directory, made (mode 0700) when missing; none when the platform
    // gives no location for it, or it is not ours (see isOurPrivateDirectory). Asked afresh on
    // every call: nothing is cached.
    [[nodiscard]] virtual std::optional<std::filesystem::path>
    containerURLForSecurityApplicationGroupIdentifier(std::string_view groupIdentifier) = 0;

    // ${XDG_DATA_HOME:-$HOME/.local/share}/<group>/
    static FileManager& systemDefault();
};

// <dataHome>/<group>: where a group's container is. The one rule for the file manager (under
// dataHome()), doctor (the same) and install (under the data home a Flatpak sandbox sees).
std::filesystem::path appGroupContainerIn(const std::filesystem::path& dataHome,
                                          std::string_view group = settings::kAppGroupIdentifier);

// Whether `directory` is a directory of this user's, which no one else can write into: one
// owned by another user is not, whatever its mode (they could plant or read anything in it).
// Group and other bits of ours are taken away first.
[[nodiscard]] bool isOurPrivateDirectory(const std::filesystem::path& directory);

// Whether another user could replace what `directory` holds: it is owned by someone who is
// neither us nor root, or it may be written by others (without the sticky bit that keeps them
// to their own entries), or by a group that is not ours. A container in such a data home could
// be swapped for a link into their folder between our checks and our writes, so it is refused.
[[nodiscard]] bool writableByAnotherUser(const std::filesystem::path& directory);

// A container opened once (O_DIRECTORY | O_NOFOLLOW) and checked on its descriptor: a directory
// of ours. `inside` reaches into that very directory through the descriptor
// (/proc/self/fd/<n>), so that every open, lock, temporary and rename done under it stays in the
// directory checked, whatever its name is made to mean later.
class OpenContainer {
  public:
    [[nodiscard]] static std::optional<OpenContainer> open(const std::filesystem::path& container);

    const std::filesystem::path& inside() const { return inside_; }
    // Whether `container` still names the directory opened.
    [[nodiscard]] bool stillNamedBy(const std::filesystem::path& container) const;

  private:
    OpenContainer(UniqueFd fd, std::filesystem::path inside, dev_t device, ino_t inode)
        : fd_(std::move(fd)), inside_(std::move(inside)), device_(device), inode_(inode) {}
    UniqueFd fd_;
    std::filesystem::path inside_;
    dev_t device_;
    ino_t inode_;
};

}  // namespace nesk::platform
