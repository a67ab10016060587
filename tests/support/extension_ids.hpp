// SPDX-License-Identifier: MIT
// Extension ids the tests install for and start the host with: one of each family's form.
#pragma once

#include "build_settings.hpp"
#include "platform/text/json.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace nesk::test {

// 32 letters a-p, as a Chromium-family browser derives from the extension's key.
inline constexpr const char* kChromiumId = "abcdefghijklmnopabcdefghijklmnop";
// An id holding "@", as a Firefox-family extension declares it.
inline constexpr const char* kFirefoxId = "bridge@nesk.app";

// What a manifest allows when install is given `id` (none: empty): the ids built into this binary
// first (the reference extension's, by default), then the one given.
inline JsonArray allowedWith(std::string_view builtIn, const std::string& id) {
    JsonArray allowed;
    std::string_view rest = builtIn;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view one = rest.substr(0, end);
        if (!one.empty()) {
            allowed.emplace_back(builtIn == settings::kChromiumExtensionIds
                                     ? "chrome-extension://" + std::string(one) + "/"
                                     : std::string(one));
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    if (!id.empty() && std::find(allowed.begin(), allowed.end(), JsonValue(id)) == allowed.end()) {
        allowed.emplace_back(id);
    }
    return allowed;
}

// Whether `id` is one of the ids built into this binary (`builtIn`, `;`-separated).
inline bool isBuiltIn(std::string_view builtIn, std::string_view id) {
    std::string_view rest = builtIn;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        if (rest.substr(0, end) == id) {
            return true;
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return false;
}

inline JsonArray chromiumOriginsWith(const std::string& id) {
    return allowedWith(settings::kChromiumExtensionIds, "chrome-extension://" + id + "/");
}

inline JsonArray firefoxIdsWith(const std::string& id) {
    return allowedWith(settings::kFirefoxExtensionIds, id);
}

}  // namespace nesk::test
