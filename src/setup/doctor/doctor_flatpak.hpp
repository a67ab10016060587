// SPDX-License-Identifier: MIT
// Doctor's checks of a Flatpak browser's way to the host: its route into the sandbox, the
// wrapper that starts the host outside it, and the copy of the host that runs inside it.
#pragma once

#include "platform/text/json.hpp"
#include "setup/catalog/browser_catalog.hpp"
#include "setup/doctor/doctor_check.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nesk::setup {

// What is wrong with a manifest of ours (a problem), and what is odd but works (a note).
struct Findings {
    std::vector<std::string> issues;
    std::vector<std::string> remarks;
};

// Which way the manifest takes into the sandbox, and whether the app lets it through.
void checkFlatpakRoute(const BrowserEntry& entry, const std::string& subject,
                       const JsonObject& manifest, const UserDirs& dirs, CheckList& checks);

// The copy in the sandbox is run there, never here: it is right when it is this binary's.
// True when the manifest should name this binary again.
[[nodiscard]] bool checkHostCopy(const std::filesystem::path& copy,
                                 const std::optional<std::filesystem::path>& binary,
                                 Findings& findings);

// What the wrapper in `dir` starts, when the manifest's path `named` is that wrapper and it is
// ours; what is wrong with it goes to `issues`.
[[nodiscard]] std::optional<std::filesystem::path> wrappedTarget(const std::filesystem::path& dir,
                                                                 const std::filesystem::path& named,
                                                                 std::vector<std::string>& issues);

}  // namespace nesk::setup
