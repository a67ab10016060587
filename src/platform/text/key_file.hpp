// SPDX-License-Identifier: MIT
// Key files as the desktop writes them (desktop entries, mimeapps.list, mimeinfo.cache, Flatpak
// metadata and overrides): "[Group]" headers and "Key=Value" lines.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nesk::platform {

// Groups by name, each its keys and values.
using KeyFile = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The groups of `text`. Blanks (spaces, tabs, CR) around a line, a key and a value are dropped;
// blank lines, "#" comments and lines before the first group or without "=" are skipped. A group
// written twice is one group; the first of a repeated key counts.
KeyFile parseKeyFile(std::string_view text);

// The value of `key` in `group`, or none.
[[nodiscard]] std::optional<std::string> keyFileValue(const KeyFile& file, std::string_view group,
                                                      std::string_view key);

}  // namespace nesk::platform
