// SPDX-License-Identifier: MIT
// The system's fixed replies, exactly as the browser extension receives them.
#pragma once

#include "platform/text/json.hpp"

namespace nesk::test {

inline const JsonObject kNotRunning{
    {"error", "Nesk app is not running"},
    {"hint", "Please launch the Nesk application to enable browser downloads."}};

inline const JsonObject kBusy{
    {"error", "Server temporarily unavailable (503)"},
    {"hint",
     "Local server or helper service is temporarily busy. Please wait a moment and try again."},
    {"httpStatus", 503}};

inline const JsonObject kMalformed{{"error", "Invalid message format"}};

}  // namespace nesk::test
