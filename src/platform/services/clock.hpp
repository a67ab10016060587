// SPDX-License-Identifier: MIT
// The wall clock the logic reads, and the one way a time is written into a name.
#pragma once

#include <string>

namespace nesk::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 00:00:00 UTC, with fractions.
    virtual double now() = 0;

    static Clock& systemDefault();
};

// The time as "YYYYMMDDTHHMMSSZ" in UTC, whole seconds; "unknown-time" for a time that has no
// such form (not finite, or out of a calendar's reach).
std::string utcStamp(double secondsSinceEpoch);

}  // namespace nesk::platform
