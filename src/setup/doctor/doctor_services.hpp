// SPDX-License-Identifier: MIT
// The services doctor checks, one function each: this binary, the local server, the session bus,
// the journal, the link opener and who takes nesk: links.
#pragma once

#include "setup/doctor/doctor_check.hpp"

#include <filesystem>
#include <optional>

namespace nesk::setup {

// `binary` is where this binary lives, none when that cannot be told.
void checkBinary(const std::optional<std::filesystem::path>& binary, CheckList& checks);
void checkServer(CheckList& checks);
void checkSessionBus(CheckList& checks);
void checkJournal(CheckList& checks);
void checkOpener(CheckList& checks);
// Which application takes nesk: links, which is where a queued download is handed over.
void checkLinkHandler(CheckList& checks);

}  // namespace nesk::setup
