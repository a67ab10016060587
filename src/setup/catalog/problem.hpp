// SPDX-License-Identifier: MIT
// Set-up's one error style: a problem value, said in words for the person reading the output,
// that the caller prints or turns into a check.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace nesk::setup {

// Why something set-up looked at failed, or nothing when it did not. A type of its own, so that
// a result that says "no problem" is never taken for one that says "no answer".
class [[nodiscard]] Problem {
  public:
    Problem() = default;  // nothing is wrong
    Problem(std::nullopt_t) {}
    Problem(std::string why) : why_(std::move(why)) {}
    Problem(const char* why) : why_(why) {}

    explicit operator bool() const { return why_.has_value(); }
    const std::string& operator*() const { return *why_; }
    const std::string* operator->() const { return &*why_; }
    bool operator==(const Problem&) const = default;

  private:
    std::optional<std::string> why_;
};

}  // namespace nesk::setup
