// SPDX-License-Identifier: MIT
// The manifests an installed nesk-bridge package provides. The .deb and the .rpm list them
// (cmake/NeskInstall.cmake writes the list); `install --system` and `uninstall --system` leave
// those files to the package manager, and say so.
#pragma once

#include "setup/catalog/problem.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace nesk::setup {

class PackagedManifests {
  public:
    // The list of the package installed below `root` (DESTDIR, or /), if there is one.
    static PackagedManifests below(const std::filesystem::path& root);

    [[nodiscard]] bool any() const { return !manifests_.empty(); }
    // Whether `manifest` (a path below the root) is one of the package's.
    [[nodiscard]] bool owns(const std::filesystem::path& manifest) const;
    // The package's binary, final path: what its manifests name.
    static std::filesystem::path binary();
    // Where the list is, final path.
    static std::filesystem::path list();
    // Why `install --system` writes nothing for `host` (final path): the package's own has
    // its manifests from the package, and more of them, which the package manager would not
    // know of, would outlive it.
    Problem refusalFor(const std::filesystem::path& host) const;

  private:
    std::set<std::filesystem::path> manifests_;
};

// The line install and uninstall print for a manifest they leave to the package.
std::string leftToThePackage(const std::filesystem::path& manifest);

}  // namespace nesk::setup
