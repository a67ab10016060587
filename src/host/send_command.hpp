// SPDX-License-Identifier: MIT
// The `send` command: one message through the handler, its reply printed.
#pragma once

#include <string_view>

namespace nesk::host {

// `nesk-bridge send JSON`: one message through the handler, its reply printed on outputFd.
// Exit status 0 when the reply carries no "error", else 1. Why a request failed goes to errorFd
// in full, for the person who typed it; the log keeps its private form.
[[nodiscard]] int runSendCommand(std::string_view messageText, int outputFd, int errorFd);

}  // namespace nesk::host
