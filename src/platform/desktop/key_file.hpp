// SPDX-License-Identifier: MIT
// Desktop-entry style files (desktop files, mimeapps.list, mimeinfo.cache): [Group] headers and
// Key=Value lines; comments and blank lines skipped. The first of a repeated key counts.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::platform {

using KeyFile = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Only a regular file of a sensible size is read (another user may leave a FIFO or a device
// where a file is expected), and opening never waits. Empty when it cannot be read.
KeyFile readKeyFile(const std::filesystem::path& path);

std::optional<std::string> valueOf(const KeyFile& file, std::string_view group,
                                   std::string_view key);
// A ';'-separated value's pieces, empty ones left out.
std::vector<std::string> listOf(const KeyFile& file, std::string_view group, std::string_view key);
// The pieces of a list separated by `separator`, empty ones left out.
std::vector<std::string> splitList(std::string_view text, char separator);

}  // namespace nesk::platform
