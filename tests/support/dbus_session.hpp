// SPDX-License-Identifier: MIT
// A private session bus that the process under test finds through its environment.
#pragma once

#include "support/portal_bus.hpp"
#include "support/scoped_env_var.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace nesk::test {

// A private session bus for the scope, with DBUS_SESSION_BUS_ADDRESS pointing at it meanwhile.
class DbusSession {
  public:
    DbusSession();  // throws when the daemon does not come up
    const std::string& address() const { return bus_.address(); }

  private:
    PrivateSessionBus bus_;
    std::optional<ScopedEnvVar> environment_;
};

struct ObservedSignal {
    std::string path;
    std::string interface;
    std::string member;
    std::string signature;  // of its arguments; empty for none
};

// Sees the signals of one interface on a bus; the match is in place once constructed, so a
// signal sent after that is seen.
class SignalWatcher {
  public:
    SignalWatcher(const std::string& address, const std::string& interface);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Everything seen so far, once `count` signals arrived or `limit` passed.
    const std::vector<ObservedSignal>& waitFor(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    sd_bus* bus_ = nullptr;
    std::vector<ObservedSignal> seen_;
};

}  // namespace nesk::test
