// SPDX-License-Identifier: MIT
// Which path a manifest names for the host: the one the user runs it by, so that an upgrade
// that moves a link (/usr/local/bin/nesk-bridge -> /opt/nesk-0.2/...) keeps every manifest
// working, and warnings for places that do not last.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::setup {

struct HostPathRequest {
    std::string_view invokedAs;                         // argv[0] as the shell passed it
    std::filesystem::path running;                      // the binary itself, links resolved
    std::optional<std::filesystem::path> explicitPath;  // --host-path
    std::filesystem::path root = "/";                   // DESTDIR for system-wide manifests
};

// --host-path when given. Else the path it was run by, unresolved, when that was found on PATH
// (a bare name) or lies in a folder on PATH, and is this binary; else the binary itself. A path
// inside `root` is named as it will be once installed, without the root.
std::filesystem::path chooseHostPath(const HostPathRequest& request);

// Why a manifest naming `path` will not last: a build tree (rebuilt, cleaned, moved), a
// temporary folder (cleared), or nothing there yet. `root` is where `path` lives for now.
std::vector<std::string> hostPathWarnings(const std::filesystem::path& path,
                                          const std::filesystem::path& root);

}  // namespace nesk::setup
