// SPDX-License-Identifier: MIT
// Doctor's checks: the words their statuses and causes are reported by, and the counts.
#include "setup/doctor/doctor_check.hpp"

#include <algorithm>

namespace nesk::setup {

std::string_view statusText(CheckStatus status) {
    switch (status) {
        case CheckStatus::ok:
            return "ok";
        case CheckStatus::problem:
            return "problem";
        case CheckStatus::note:
            return "note";
    }
    return "";
}

std::string_view causeText(Cause cause) {
    return cause == Cause::runtime ? "runtime" : "setup";
}

std::size_t CheckList::setupProblems() const {
    return static_cast<std::size_t>(std::ranges::count_if(checks_, [](const Check& check) {
        return check.status == CheckStatus::problem && check.cause == Cause::setup;
    }));
}

std::size_t CheckList::problems() const {
    return static_cast<std::size_t>(
        std::ranges::count(checks_, CheckStatus::problem, &Check::status));
}

}  // namespace nesk::setup
