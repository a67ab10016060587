// SPDX-License-Identifier: MIT
// The manifests an installed nesk-bridge package provides, from its list.
#include "setup/install/packaged_manifests.hpp"

#include "platform/system/file_store.hpp"

#include <sstream>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {
// The packages install under /usr (the deb and rpm presets).
constexpr const char* kList = "/usr/share/nesk-bridge/packaged-manifests";
constexpr const char* kBinary = "/usr/bin/nesk-bridge";
}  // namespace

fs::path PackagedManifests::list() {
    return kList;
}
fs::path PackagedManifests::binary() {
    return kBinary;
}

PackagedManifests PackagedManifests::below(const fs::path& root) {
    PackagedManifests packaged;
    std::error_code ec;
    const auto text = platform::readWholeFile(root / fs::path(kList).relative_path(), ec);
    if (!text) {
        return packaged;  // no package installed there
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '/') {
            packaged.manifests_.insert((root / fs::path(line).relative_path()).lexically_normal());
        }
    }
    return packaged;
}

bool PackagedManifests::owns(const fs::path& manifest) const {
    return manifests_.contains(manifest.lexically_normal());
}

Problem PackagedManifests::refusalFor(const fs::path& host) const {
    if (!any() || host != binary()) {
        return std::nullopt;
    }
    return "the nesk-bridge package provides the system-wide manifests for " + host.string() +
           " (" + list().string() +
           "); reinstall the package to restore them, or run install without --system for "
           "your own profiles";
}

std::string leftToThePackage(const fs::path& manifest) {
    return "left alone: " + manifest.string() +
           " belongs to the installed nesk-bridge package; its package manager installs, "
           "restores and removes it";
}

}  // namespace nesk::setup
