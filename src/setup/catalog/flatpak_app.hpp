// SPDX-License-Identifier: MIT
// What a Flatpak app may do, read from its metadata and overrides, and the route our host takes
// into its sandbox: a copy of the static binary run inside it wherever that works, which needs
// only the pending-download folder and the network the app has; else a wrapper that starts the
// host outside with flatpak-spawn --host, which needs leave to run any host command.
#pragma once

#include "setup/catalog/browser_catalog.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace nesk::setup {

struct FlatpakPermissions {
    bool installed = false;         // its metadata was found
    bool network = false;           // shares the host's network, so reaches 127.0.0.1
    bool seesContainer = false;     // may write ~/.local/share/<app group>
    bool mayTalkToFlatpak = false;  // may use flatpak-spawn --host
};

// The app's metadata, then the system's and the user's overrides, the last word winning.
FlatpakPermissions flatpakPermissions(std::string_view appId, const UserDirs& dirs);

// Inside the sandbox unless the app has no network or the binary needs shared libraries (the
// app's runtime has its own C library). An app not installed yet is taken to have the network,
// as every browser Flatpak has.
HostAccess flatpakRoute(const FlatpakPermissions& permissions, bool staticBinary);

// Where install copies the binary: in the app's own folder, which its sandbox always sees.
std::filesystem::path sandboxHostCopy(std::string_view appId, const UserDirs& dirs);
// "~/.local/share/<app group>", as the override names it.
std::string containerFolderForOverride();
// The override that lets the app see the pending-download folder and nothing else of ours.
std::string containerOverrideCommand(std::string_view appId);
// The override that lets the app run any host command (what flatpak-spawn --host needs).
std::string flatpakSpawnOverrideCommand(std::string_view appId);

// True for an ELF executable without a program interpreter (linked statically).
[[nodiscard]] bool isStaticExecutable(const std::filesystem::path& path);

}  // namespace nesk::setup
