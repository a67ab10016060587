// SPDX-License-Identifier: MIT
// A user-defaults suite: a dictionary of values under string keys, shared by everyone who opens
// the suite by its name.
// Keeps the names of the platform the logic was written for (UserDefaults, initWithSuiteName,
// objectForKey, setObjectForKey): docs/design.md, "Names kept from the platform".
#pragma once

#include "platform/text/json.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace nesk::platform {

class UserDefaults {
  public:
    virtual ~UserDefaults() = default;

    // The stored value, or none.
    [[nodiscard]] virtual std::optional<JsonValue> objectForKey(std::string_view key) = 0;
    // The stored array, or none (also when the stored value is not an array).
    [[nodiscard]] virtual std::optional<JsonArray> arrayForKey(std::string_view key) = 0;
    // Replaces the value under `key`; every other key stays as it was. False when it could not be
    // stored, and then nothing changed. Taken by value: a long list is moved in, not copied.
    [[nodiscard]] virtual bool setObjectForKey(JsonValue value, std::string_view key) = 0;

    // The suite of an app group, named by the group's identifier; none when it cannot be opened.
    // On Linux it is the JSON object file suiteFile(<container>, <suite name>).
    static std::shared_ptr<UserDefaults> initWithSuiteName(std::string_view suiteName);
    // The same suite in a container already looked up, so that one look-up can serve a caller's
    // whole step.
    static std::shared_ptr<UserDefaults> inContainer(const std::filesystem::path& container,
                                                     std::string_view suiteName);
    // Where a suite is kept: <container>/Preferences/<suite name>.json.
    static std::filesystem::path suiteFile(const std::filesystem::path& container,
                                           std::string_view suiteName);
};

}  // namespace nesk::platform
