// SPDX-License-Identifier: MIT
// An environment variable set or removed for a scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace nesk::test {

// Sets (or, given no value, removes) an environment variable for the object's life.
class ScopedEnvVar {
  public:
    ScopedEnvVar(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)) {
        if (const char* current = std::getenv(name_.c_str())) {
            previous_ = current;
        }
        apply(value);
    }
    ~ScopedEnvVar() { apply(previous_); }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

  private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace nesk::test
