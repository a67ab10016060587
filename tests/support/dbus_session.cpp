// SPDX-License-Identifier: MIT
#include "support/dbus_session.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <stdexcept>

namespace nesk::test {

namespace {

std::string text(const char* value) {
    return value != nullptr ? value : "";
}

}  // namespace

DbusSession::DbusSession() {
    if (bus_.address().empty()) {
        throw std::runtime_error("the private dbus-daemon did not come up");
    }
    environment_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
}

SignalWatcher::SignalWatcher(const std::string& address, const std::string& interface) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
        throw std::runtime_error("cannot connect to the test bus");
    }
    const std::string rule = "type='signal',interface='" + interface + "'";
    const auto onSignal = [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        auto& seen = *static_cast<std::vector<ObservedSignal>*>(userdata);
        seen.push_back({text(sd_bus_message_get_path(message)),
                        text(sd_bus_message_get_interface(message)),
                        text(sd_bus_message_get_member(message)),
                        text(sd_bus_message_get_signature(message, 1))});
        return 0;
    };
    // The synchronous form returns once the bus has the rule.
    if (sd_bus_add_match(bus_, nullptr, rule.c_str(), onSignal, &seen_) < 0) {
        throw std::runtime_error("cannot add the signal match");
    }
}

SignalWatcher::~SignalWatcher() {
    sd_bus_flush_close_unref(bus_);
}

const std::vector<ObservedSignal>& SignalWatcher::waitFor(std::size_t count,
                                                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.size() < count) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            break;
        }
        if (processed > 0) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count())) < 0) {
            break;
        }
    }
    return seen_;
}

}  // namespace nesk::test
