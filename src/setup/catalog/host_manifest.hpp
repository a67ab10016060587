// SPDX-License-Identifier: MIT
// The native-messaging host manifest: what it holds, what lies at its place on disk, and the
// wrapper script that lets a Flatpak browser start the host outside its sandbox.
#pragma once

#include "platform/text/json.hpp"
#include "setup/catalog/browser_catalog.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::setup {

enum class ExtensionIdKind { chromium, firefox, unrecognised };

// A Chromium id is 32 letters a-p; a Firefox id holds "@" or is a GUID in braces.
ExtensionIdKind classifyExtensionId(std::string_view id);
// "chrome-extension://ID/" with the slash browsers insist on.
std::string chromiumOrigin(std::string_view id);
// The id of a valid allowed_origins entry, or none.
[[nodiscard]] std::optional<std::string_view> idOfChromiumOrigin(std::string_view origin);
// The entries of a ";"-separated list, blanks trimmed, empty ones dropped.
std::vector<std::string> splitIdList(std::string_view list);

struct HostManifest {
    std::string path;  // absolute: the binary, or the wrapper that starts it
    BrowserFamily family;
    std::vector<std::string> extensionIds;
};

// The manifest's list of who may start the host: "allowed_origins" (Chromium family, origins)
// or "allowed_extensions" (Firefox family, ids).
std::string_view allowedListKey(BrowserFamily family);

// name, description, path, type "stdio", and the allowed list.
JsonObject manifestJson(const HostManifest& manifest);
[[nodiscard]] std::optional<std::string> manifestText(const HostManifest& manifest);

struct ExistingManifest {
    enum class State {
        missing,
        unreadable,  // cannot be read: detail says why
        invalid,     // not a JSON object
        foreign,     // another "name": someone else's file, left alone
        ours,
    };
    State state = State::missing;
    std::optional<JsonObject> object;  // for foreign and ours
    std::string detail;
};

ExistingManifest inspectManifest(const std::filesystem::path& path);

std::string wrapperScript(const std::filesystem::path& target);
// The binary one of our wrapper scripts starts; none for any other text.
[[nodiscard]] std::optional<std::filesystem::path> wrapperTarget(std::string_view script);

}  // namespace nesk::setup
