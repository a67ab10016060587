// SPDX-License-Identifier: MIT
// The two stores of the pending-download list under a data home, as another reader (the Nesk
// application) finds them.
#pragma once

#include "platform/text/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nesk::test {

struct PendingStores {
    explicit PendingStores(const std::filesystem::path& dataHome);

    // The list, or none when the store is missing or does not hold a valid list.
    std::optional<JsonArray> fileList() const;
    std::optional<JsonArray> defaultsList() const;

    std::filesystem::path container;
    std::filesystem::path listFile;
    std::filesystem::path defaultsFile;
};

// Each entry's "url", or "" for an entry without a string url.
std::vector<std::string> urlsOf(const JsonArray& list);

}  // namespace nesk::test
