// SPDX-License-Identifier: MIT
// An application's desktop entry as its launcher reads it: how it is started (its Exec line with
// the field codes filled in, or D-Bus activation), by freedesktop.org's desktop-entry rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::platform {

struct DesktopEntry {
    std::string id;  // "nesk.desktop"
    std::filesystem::path file;
    std::string name;  // Name=, for %c
    std::string icon;  // Icon=, for %i
    std::string exec;  // Exec=, as written (string escapes not yet undone)
    bool dbusActivatable = false;
};

// The [Desktop Entry] group of `file`; none when the file cannot be read or has no such group.
[[nodiscard]] std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path& file,
                                                           std::string id);

// Exec as an argument vector for one URL: the string escapes undone, the quoting rules applied,
// %u %U %f %F as the URL (each once: a URL is given whole, never split or mapped to a file),
// %i as --icon ICON, %c as the name, %k as the file, %% as %, the deprecated codes dropped; the
// URL appended when no code takes it. A code within a word is expanded in place, as launchers
// do. None when Exec breaks the rules (an unclosed quote, an unknown code, nothing to run).
[[nodiscard]] std::optional<std::vector<std::string>> execArguments(const DesktopEntry& entry,
                                                                    std::string_view url);

// D-Bus activation: the well-known name is the id without ".desktop", the object path that name
// with '.' as '/' and '-' as '_'.
std::string activationBusName(const DesktopEntry& entry);
std::string activationObjectPath(std::string_view busName);

}  // namespace nesk::platform
