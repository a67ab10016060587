// SPDX-License-Identifier: MIT
// Files the tests set up and look at: whole contents, written with a mode, the mode read back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nesk::test {

// The whole file; empty when it cannot be read.
std::string contentsOf(const std::filesystem::path& file);

// Writes `text` as the whole file, making the directories above it, and gives it `mode`.
void writeFile(const std::filesystem::path& file, std::string_view text,
               std::filesystem::perms mode = std::filesystem::perms(0644));

// The permission bits of `path` itself (a symlink is not followed); a test failure when it
// cannot be looked at.
unsigned modeOf(const std::filesystem::path& path);

}  // namespace nesk::test
