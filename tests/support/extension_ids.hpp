// SPDX-License-Identifier: MIT
// Extension ids the tests install for and start the host with: one of each family's form.
#pragma once

namespace nesk::test {

// 32 letters a-p, as a Chromium-family browser derives from the extension's key.
inline constexpr const char* kChromiumId = "abcdefghijklmnopabcdefghijklmnop";
// An id holding "@", as a Firefox-family extension declares it.
inline constexpr const char* kFirefoxId = "bridge@nesk.app";

}  // namespace nesk::test
