// SPDX-License-Identifier: MIT
// Runs the real binary with the machine's system-wide manifest folders hidden, so what is
// installed on this machine cannot change what a test sees.
#pragma once

#include "support/child_process.hpp"

#include <string>
#include <vector>

namespace nesk::setup {

// Whether the folders can be hidden here (it needs a private mount namespace).
bool canHideSystemManifests();
// Whether a manifest of ours lies in one of the system-wide folders of this machine.
bool machineHasSystemManifests();

// nesk-bridge run on a thread of its own with an empty tmpfs over each system-wide manifest
// folder that exists; run plainly where that is not permitted.
test::CommandResult runWithoutSystemManifests(std::vector<std::string> args,
                                              const test::EnvironmentChanges& env);
// The same with another program (a shell line, a copy of the binary).
test::CommandResult runWithoutSystemManifests(const std::string& program,
                                              std::vector<std::string> args,
                                              const test::EnvironmentChanges& env);

}  // namespace nesk::setup
