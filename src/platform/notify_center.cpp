#include "platform/notify_center.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace nesk::platform {

namespace {

// A working session bus takes a millisecond or two; past this it is not going to answer.
constexpr auto kLongestExchange = std::chrono::seconds(1);

// Opened per post, and only then: most host processes never post, and they start for nearly
// every message.
class SessionBusNotifyCenter final : public NotifyCenter {
  public:
    void postNotification(std::string_view name) override {
        const auto signal = dbusSignalForNotification(name);
        if (!signal) {
            return;
        }
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) {
            return;
        }
        if (sd_bus_emit_signal(bus, signal->path.c_str(), signal->interface.c_str(),
                               signal->member.c_str(), nullptr) >= 0) {
            flushWithin(bus, kLongestExchange);
        }
        // Not sd_bus_flush_close_unref: its flush waits without a limit.
        sd_bus_close(bus);
        sd_bus_unref(bus);
    }

  private:
    // Runs the connection until the signal has left (authentication and Hello come first), or
    // until the time is up.
    static void flushWithin(sd_bus* bus, std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::uint64_t queued = 0;
            if (sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0) {
                return;
            }
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0) {
                return;
            }
            if (processed > 0) {
                continue;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return;
            }
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left);
            if (sd_bus_wait(bus, static_cast<std::uint64_t>(
                                     std::max<std::int64_t>(micros.count(), 1))) < 0) {
                return;
            }
        }
    }
};

}  // namespace

std::optional<DBusSignalName> dbusSignalForNotification(std::string_view name) {
    const auto lastDot = name.rfind('.');
    if (lastDot == std::string_view::npos) {
        return std::nullopt;
    }
    DBusSignalName signal;
    signal.interface = std::string(name.substr(0, lastDot));
    signal.member = std::string(name.substr(lastDot + 1));
    signal.path = "/" + signal.interface;
    std::replace(signal.path.begin(), signal.path.end(), '.', '/');
    // sd-bus lets a member begin with a digit; the bus itself does not.
    if (signal.member.empty() || (signal.member[0] >= '0' && signal.member[0] <= '9') ||
        name.find('\0') != std::string_view::npos ||
        !sd_bus_interface_name_is_valid(signal.interface.c_str()) ||
        !sd_bus_member_name_is_valid(signal.member.c_str()) ||
        !sd_bus_object_path_is_valid(signal.path.c_str())) {
        return std::nullopt;
    }
    return signal;
}

NotifyCenter& NotifyCenter::systemDefault() {
    static SessionBusNotifyCenter center;
    return center;
}

}  // namespace nesk::platform
