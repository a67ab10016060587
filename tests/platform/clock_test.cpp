// SPDX-License-Identifier: MIT
// The one UTC stamp that set-aside files and keys carry in their names.
#include "platform/services/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nesk::platform {
namespace {

TEST(UtcStamp, WholeSecondsInUtcOrUnknown) {
    const struct {
        double seconds;
        const char* stamp;
    } cases[] = {
        {0, "19700101T000000Z"},
        {1'700'000'000.999, "20231114T221320Z"},  // fractions are dropped, never rounded up
        {951'782'400, "20000229T000000Z"},
        {-1, "19691231T235959Z"},
        {std::nan(""), "unknown-time"},
        {std::numeric_limits<double>::infinity(), "unknown-time"},
        {1e300, "unknown-time"},  // beyond what a time_t holds
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utcStamp(c.seconds), c.stamp) << c.seconds;
    }
}

}  // namespace
}  // namespace nesk::platform
