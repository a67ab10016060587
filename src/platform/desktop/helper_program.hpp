// SPDX-License-Identifier: MIT
// The binary started again for the host's hidden helper modes (holding a portal request,
// launching an application detached): itself, through /proc/self/exe, which needs nothing of a
// sandbox's runtime. A test process is not the binary and names it instead.
#pragma once

#include <string>

namespace nesk::platform {

const std::string& helperProgram();
void setHelperProgram(std::string program);

}  // namespace nesk::platform
