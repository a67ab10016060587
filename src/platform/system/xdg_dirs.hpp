// SPDX-License-Identifier: MIT
// The XDG base directories, by the one rule the whole product follows: a variable that is unset,
// empty or relative is ignored, and the documented default under $HOME is taken instead.
#pragma once

#include <filesystem>
#include <optional>

namespace nesk::platform {

// The variable's value when it is an absolute path; none when unset, empty or relative.
[[nodiscard]] std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name);

// $HOME when absolute.
[[nodiscard]] std::optional<std::filesystem::path> homeDirectory();
// True inside a Flatpak sandbox, which Flatpak marks with /.flatpak-info.
[[nodiscard]] bool insideFlatpakSandbox();
// True inside an application sandbox: Flatpak's, or a Snap's ($SNAP set).
[[nodiscard]] bool insideAppSandbox();

// The defaults under a home: <home>/.local/share and <home>/.config. The data home is also the
// one a Flatpak sandbox sees, whatever XDG_DATA_HOME says outside it.
std::filesystem::path defaultDataHome(const std::filesystem::path& home);
std::filesystem::path defaultConfigHome(const std::filesystem::path& home);

// $XDG_DATA_HOME, else defaultDataHome($HOME). Inside a Flatpak sandbox always the latter: there
// XDG_DATA_HOME names the app's own folder (~/.var/app/<id>/data), while our data is the user's,
// which the app is granted by that path.
[[nodiscard]] std::optional<std::filesystem::path> dataHome();
// $XDG_CONFIG_HOME, else defaultConfigHome($HOME).
[[nodiscard]] std::optional<std::filesystem::path> configHome();

}  // namespace nesk::platform
