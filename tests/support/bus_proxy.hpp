// SPDX-License-Identifier: MIT
// The real Flatpak bus proxy (xdg-dbus-proxy) in front of a test bus, filtering as it does for
// a sandboxed app: the portal's names to talk to, the app's own id to own, nothing else.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>

namespace nesk::test {

class FilteringBusProxy {
  public:
    // Empty address() when xdg-dbus-proxy is missing or did not come up.
    FilteringBusProxy(const std::string& busAddress, const std::string& appId);
    ~FilteringBusProxy();
    FilteringBusProxy(const FilteringBusProxy&) = delete;
    FilteringBusProxy& operator=(const FilteringBusProxy&) = delete;

    // The address a sandboxed app is given for its session bus.
    const std::string& address() const { return address_; }

  private:
    TempDir dir_;
    std::unique_ptr<Child> proxy_;
    std::string address_;
};

}  // namespace nesk::test
