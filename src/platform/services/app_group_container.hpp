// SPDX-License-Identifier: MIT
// The file manager's one service the logic needs: where an app group's shared container is.
// Keeps the names of the platform the logic was written for (FileManager,
// containerURLForSecurityApplicationGroupIdentifier): docs/design.md,
// "Names kept from the platform".
#pragma once

#include "build_settings.hpp"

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

}  // namespace nesk::platform
