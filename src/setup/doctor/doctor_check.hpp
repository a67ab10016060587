// SPDX-License-Identifier: MIT
// What doctor finds: one check per thing looked at, with a status, what was seen and what to do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nesk::setup {

enum class CheckStatus { ok, problem, note };

std::string_view statusText(CheckStatus status);

// Whether a problem is in the set-up (fixed once, by installing or repairing) or only of the
// moment (the Nesk application is not running): scripts tell them apart by doctor's exit status.
enum class Cause { setup, runtime };

std::string_view causeText(Cause cause);

struct Check {
    std::string id;
    CheckStatus status;
    std::string subject;
    std::string detail;
    std::string hint;
    Cause cause = Cause::setup;
};

// The checks in the order they were made.
class CheckList {
  public:
    void add(std::string id, CheckStatus status, std::string subject, std::string detail,
             std::string hint = {}, Cause cause = Cause::setup) {
        checks_.push_back(
            {std::move(id), status, std::move(subject), std::move(detail), std::move(hint), cause});
    }
    const std::vector<Check>& checks() const { return checks_; }
    std::size_t problems() const;
    std::size_t setupProblems() const;

  private:
    std::vector<Check> checks_;
};

}  // namespace nesk::setup
