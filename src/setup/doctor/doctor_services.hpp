// SPDX-License-Identifier: MIT
// The services doctor checks, one function each: this binary, the local server, the session bus
// and the journal. How a link reaches the application is doctor_links.hpp.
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

}  // namespace nesk::setup
