// SPDX-License-Identifier: MIT
// The two ways doctor prints its checks: a line each for people, one JSON object for scripts.
#pragma once

#include "setup/doctor/doctor_check.hpp"

#include <string>

namespace nesk::setup {

// The shape of doctor --json: raised whenever a member changes meaning or goes away.
constexpr int kDoctorSchemaVersion = 1;

// kExitSuccess when nothing is wrong, kExitFailure for a broken set-up, kExitOnlyRuntimeProblems
// when the set-up is sound and only something of the moment is not.
[[nodiscard]] int doctorExitStatus(const CheckList& checks);

std::string renderText(const CheckList& checks);
// `binary` is where this binary lives, empty when that cannot be told.
std::string renderJson(const CheckList& checks, const std::string& binary);

}  // namespace nesk::setup
