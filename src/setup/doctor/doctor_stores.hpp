// SPDX-License-Identifier: MIT
// Doctor's look at the pending-download container and its two stores.
#pragma once

#include "setup/doctor/doctor_check.hpp"

namespace nesk::setup {

void checkStores(CheckList& checks);

}  // namespace nesk::setup
