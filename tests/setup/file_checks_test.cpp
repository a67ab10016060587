// SPDX-License-Identifier: MIT
// What set-up asks of the system about users.
#include "setup/catalog/file_checks.hpp"

#include <gtest/gtest.h>

namespace nesk::setup {
namespace {

// The static binary names users from /etc/passwd itself; an unlisted uid has no name.
TEST(FileChecks, LocalUserNamesComeFromThePasswordFile) {
    EXPECT_EQ(localUserName(0), std::optional<std::string>("root"));
    EXPECT_EQ(localUserName(4'000'000'000u), std::nullopt);
}

}  // namespace
}  // namespace nesk::setup
