// SPDX-License-Identifier: MIT
// The two ways doctor prints its checks: a line each for people, one JSON object for scripts.
#pragma once

#include "setup/doctor/doctor_check.hpp"

#include <string>

namespace nesk::setup {

// The shape of doctor --json: raised whenever a member changes meaning or goes away.
constexpr int kDoctorSchemaVersion = 1;

// Exit statuses: 0 when nothing is wrong, 1 for a broken set-up, 3 when the set-up is sound and
// only something of the moment (the application not answering) is.
constexpr int kDoctorSetUpBroken = 1;
constexpr int kDoctorOnlyRuntimeProblems = 3;
int doctorExitStatus(const CheckList& checks);

std::string renderText(const CheckList& checks);
// `binary` is where this binary lives, empty when that cannot be told.
std::string renderJson(const CheckList& checks, const std::string& binary);

}  // namespace nesk::setup
