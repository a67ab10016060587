// SPDX-License-Identifier: MIT
#include "platform/desktop/helper_program.hpp"

#include <utility>

namespace nesk::platform {
namespace {

std::string& program() {
    // Never freed, so references to it stay valid while the process exits; a later
    // setHelperProgram changes what they read.
    static auto* const value = new std::string("/proc/self/exe");
    return *value;
}

}  // namespace

const std::string& helperProgram() {
    return program();
}

void setHelperProgram(std::string path) {
    program() = std::move(path);
}

}  // namespace nesk::platform
