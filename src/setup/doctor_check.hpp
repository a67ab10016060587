// What doctor finds: one check per thing looked at, with a status, what was seen and what to do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nesk::setup {

// Why something failed, or none when it did not.
using FailureReason = std::optional<std::string>;

enum class CheckStatus { ok, problem, note };

std::string_view statusText(CheckStatus status);

struct Check {
    std::string id;
    CheckStatus status;
    std::string subject;
    std::string detail;
    std::string hint;
};

// The checks in the order they were made.
class CheckList {
  public:
    void add(std::string id, CheckStatus status, std::string subject, std::string detail,
             std::string hint = {}) {
        checks_.push_back(
            {std::move(id), status, std::move(subject), std::move(detail), std::move(hint)});
    }
    const std::vector<Check>& checks() const { return checks_; }
    std::size_t problems() const;

  private:
    std::vector<Check> checks_;
};

}  // namespace nesk::setup
