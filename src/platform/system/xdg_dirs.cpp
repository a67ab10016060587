// SPDX-License-Identifier: MIT
// The XDG base directories, each taken only from an absolute value.
#include "platform/system/xdg_dirs.hpp"

#include <cstdlib>

namespace nesk::platform {
namespace fs = std::filesystem;

std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    // The path copies the text, so the result stays good when a later change to the environment
    // makes getenv's pointer stale.
    fs::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::optional<fs::path> homeDirectory() {
    return absoluteFromEnvironment("HOME");
}

bool insideFlatpakSandbox() {
    std::error_code ec;
    // The error_code overload keeps a failed check from throwing; it reads as not being in the
    // sandbox.
    return fs::exists("/.flatpak-info", ec);
}

bool insideAppSandbox() {
    const char* snap = std::getenv("SNAP");
    return insideFlatpakSandbox() || (snap != nullptr && *snap != '\0');
}

fs::path defaultDataHome(const fs::path& home) {
    return home / ".local" / "share";
}

fs::path defaultConfigHome(const fs::path& home) {
    return home / ".config";
}

std::optional<fs::path> dataHome() {
    // The marker file is looked for only when the variable gave a usable path. With HOME=/home/a
    // and XDG_DATA_HOME=data, the relative value is dropped and the result is
    // /home/a/.local/share.
    if (auto xdg = absoluteFromEnvironment("XDG_DATA_HOME"); xdg && !insideFlatpakSandbox()) {
        return xdg;
    }
    if (auto home = homeDirectory()) {
        return defaultDataHome(*home);
    }
    return std::nullopt;
}

std::optional<fs::path> configHome() {
    // Unlike dataHome(), this takes the variable inside a Flatpak sandbox too.
    if (auto xdg = absoluteFromEnvironment("XDG_CONFIG_HOME")) {
        return xdg;
    }
    if (auto home = homeDirectory()) {
        return defaultConfigHome(*home);
    }
    return std::nullopt;
}

}  // namespace nesk::platform
