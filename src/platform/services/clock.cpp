// SPDX-License-Identifier: MIT
// The system's wall clock and the UTC stamp.
#include "platform/services/clock.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

namespace nesk::platform {
namespace {

class SystemClock final : public Clock {
  public:
    double now() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

Clock& Clock::systemDefault() {
    static SystemClock clock;
    return clock;
}

std::string utcStamp(double secondsSinceEpoch) {
    // Only a time a time_t holds; converting anything else is undefined.
    if (!std::isfinite(secondsSinceEpoch) || std::abs(secondsSinceEpoch) >= 1e15) {
        return "unknown-time";
    }
    const auto seconds = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm parts{};
    char text[32];
    if (gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts) == 0) {
        return "unknown-time";
    }
    return text;
}

}  // namespace nesk::platform
