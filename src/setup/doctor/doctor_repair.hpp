// SPDX-License-Identifier: MIT
// The install doctor proposes to point every manifest that names another binary at this one,
// and how it reads the extensions a manifest allows.
#pragma once

#include "platform/text/json.hpp"
#include "setup/catalog/browser_catalog.hpp"
#include "setup/doctor/doctor_check.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nesk::setup {

// The manifest's list of the extensions it allows; none when it has no such list.
const JsonArray* allowedList(BrowserFamily family, const JsonObject& manifest);

// The bare extension id (what install takes) an entry of an allowed list names; none for an
// entry of no known form.
[[nodiscard]] std::optional<std::string> allowedId(BrowserFamily family, std::string_view entry);

// How install names this browser: "--browser ID", or "--manifest-dir DIR --family F".
std::string installArguments(const BrowserEntry& entry);

// The installs, one for the user's manifests and one for the system-wide ones, that point
// every manifest found pointing elsewhere at this binary again.
class RepairPlan {
  public:
    // `manifest`, read by `entry`'s browser, should name this binary again; `systemWide` when
    // it is not in the user's own folder.
    void add(const BrowserEntry& entry, bool systemWide, const JsonObject& manifest);

    // One note with the commands, when any manifest was added; `hostPath` is what they run.
    void report(const std::optional<std::filesystem::path>& hostPath, CheckList& checks) const;

    // How many manifests were added.
    std::size_t size() const { return user_.where.size() + system_.where.size(); }

  private:
    // The browsers an install is for and the extensions their manifests allowed.
    struct Repair {
        std::vector<std::string> where;  // "--browser firefox", "--manifest-dir DIR --family F"
        std::set<std::string> ids;

        [[nodiscard]] bool empty() const { return where.empty(); }
        std::string command(const std::filesystem::path& binary, bool system) const;
    };

    Repair user_;
    Repair system_;
};

}  // namespace nesk::setup
