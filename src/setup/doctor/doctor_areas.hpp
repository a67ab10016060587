// SPDX-License-Identifier: MIT
// The areas doctor checks, one function each, in the order they are reported; each adds what
// it finds to the list.
#pragma once

#include "setup/catalog/browser_catalog.hpp"
#include "setup/doctor/doctor_check.hpp"

#include <filesystem>
#include <optional>

namespace nesk::setup {

// `binary` is where this binary lives, none when that cannot be told.
void checkBinary(const std::optional<std::filesystem::path>& binary, CheckList& checks);
struct HostBinary {
    std::optional<std::filesystem::path> binary;    // this binary, links resolved
    std::optional<std::filesystem::path> hostPath;  // the path install would have manifests name
    std::optional<BrowserEntry> custom;             // --manifest-dir DIR --family F
};
void checkBrowsers(const HostBinary& host, const std::optional<UserDirs>& dirs, CheckList& checks);
void checkServer(CheckList& checks);
void checkStores(CheckList& checks);
void checkSessionBus(CheckList& checks);
void checkJournal(CheckList& checks);
void checkOpener(CheckList& checks);
// Which application takes nesk: links, which is where a queued download is handed over.
void checkLinkHandler(CheckList& checks);

}  // namespace nesk::setup
