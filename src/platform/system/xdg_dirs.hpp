// SPDX-License-Identifier: MIT
// The XDG base directories, by the one rule the whole product follows: a variable that is unset,
// empty or relative is ignored, and the documented default under $HOME is taken instead.
#pragma once

#include <filesystem>
#include <optional>

namespace nesk::platform {

// The variable's value when it is an absolute path; none when unset, empty or relative.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name);

// $HOME when absolute.
std::optional<std::filesystem::path> homeDirectory();
// True inside a Flatpak sandbox, which Flatpak marks with /.flatpak-info.
bool insideFlatpakSandbox();
// $XDG_DATA_HOME, else $HOME/.local/share. Inside a Flatpak sandbox always the latter: there
// XDG_DATA_HOME names the app's own folder (~/.var/app/<id>/data), while our data is the user's,
// which the app is granted by that path.
std::optional<std::filesystem::path> dataHome();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> configHome();

}  // namespace nesk::platform
