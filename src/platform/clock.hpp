#pragma once

namespace nesk::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 00:00:00 UTC, with fractions.
    virtual double now() = 0;

    static Clock& systemDefault();
};

}  // namespace nesk::platform
