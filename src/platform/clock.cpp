#include "platform/clock.hpp"

#include <chrono>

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

}  // namespace nesk::platform
