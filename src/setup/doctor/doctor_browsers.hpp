// SPDX-License-Identifier: MIT
// Doctor's look at each browser found: our manifest there, what it allows and starts.
#pragma once

#include "setup/catalog/browser_catalog.hpp"
#include "setup/doctor/doctor_check.hpp"

#include <filesystem>
#include <optional>

namespace nesk::setup {

struct HostBinary {
    std::optional<std::filesystem::path> binary;    // this binary, links resolved
    std::optional<std::filesystem::path> hostPath;  // the path install would have manifests name
    std::optional<BrowserEntry> custom;             // --manifest-dir DIR --family F
};
void checkBrowsers(const HostBinary& host, const std::optional<UserDirs>& dirs, CheckList& checks);

}  // namespace nesk::setup
