// The two ways doctor prints its checks: a line each for people, one JSON object for scripts.
#pragma once

#include "setup/doctor_check.hpp"

#include <string>

namespace nesk::setup {

std::string renderText(const CheckList& checks);
// `binary` is where this binary lives, empty when that cannot be told.
std::string renderJson(const CheckList& checks, const std::string& binary);

}  // namespace nesk::setup
