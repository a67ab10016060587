// SPDX-License-Identifier: MIT
// Unicode canonical equivalence of UTF-8 texts, by their composed normal form (NFC).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nesk::platform {

// `text` in NFC; none when it is not valid UTF-8 or memory ran out.
[[nodiscard]] std::optional<std::string> canonicalComposition(std::string_view text);

// Whether the two are the same text under canonical equivalence ("caf\u00e9" and
// "cafe\u0301"); compatibility forms (the "\ufb01" ligature and "fi") stay apart. Texts that are
// not valid UTF-8 are equal only byte for byte.
[[nodiscard]] bool canonicallyEqual(std::string_view first, std::string_view second);

}  // namespace nesk::platform
