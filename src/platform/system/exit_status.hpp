// SPDX-License-Identifier: MIT
// The binary's exit statuses, one list for the host and every command (the usage text and the
// man page say the same).
#pragma once

namespace nesk::platform {

inline constexpr int kExitSuccess = 0;
// send: the reply is an error; install wrote nothing; doctor found a broken set-up.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// doctor: the set-up is sound, only something of the moment (the application not answering) is not.
inline constexpr int kExitOnlyRuntimeProblems = 3;

}  // namespace nesk::platform
