// SPDX-License-Identifier: MIT
// `nesk-bridge doctor`: what the bridge needs, checked, and what to do about each problem.
#pragma once

#include <span>
#include <string_view>

namespace nesk::setup {

// `nesk-bridge doctor [--json]`: checks, one line each, everything the bridge needs (its
// manifests in the browsers found, the local server, the pending-download stores, the session
// bus, the journal, the link opener) and says what to do about each problem. args follow
// "doctor". Exit status 1 when the set-up is broken, 3 when only the Nesk application is not
// answering, 2 for a usage error, else 0.
// With --manifest-dir DIR --family F, the manifest a browser outside the catalog reads is
// checked too. invokedAs is argv[0]: repair commands name the binary by the path it was run by.
[[nodiscard]] int runDoctorCommand(std::span<const std::string_view> args,
                                   std::string_view invokedAs, int outputFd, int errorFd);

}  // namespace nesk::setup
