// SPDX-License-Identifier: MIT
// One seam per platform service: the logic asks service<T>() and never builds a platform object
// itself, and a test replaces a service for its own scope with ScopedService.
#pragma once

#include <atomic>

namespace nesk::platform {

template <class Service>
std::atomic<Service*>& serviceOverride() {
    static std::atomic<Service*> slot{nullptr};
    return slot;
}

// The service in force: a test's replacement, else the system's own (Service::systemDefault()).
template <class Service>
Service& service() {
    if (Service* replacement = serviceOverride<Service>().load(std::memory_order_acquire)) {
        return *replacement;
    }
    return Service::systemDefault();
}

template <class Service>
class ScopedService {
  public:
    explicit ScopedService(Service& replacement)
        : previous_(serviceOverride<Service>().exchange(&replacement, std::memory_order_acq_rel)) {}
    ~ScopedService() { serviceOverride<Service>().store(previous_, std::memory_order_release); }
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

  private:
    Service* previous_;
};

}  // namespace nesk::platform
