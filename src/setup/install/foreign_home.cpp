// SPDX-License-Identifier: MIT
// Whether the home a user install would write in is the caller's own, and the refusal when not.
#include "setup/install/foreign_home.hpp"

#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/text.hpp"

#include <string>

namespace nesk::setup {

// Made as root in a user's home, the folders would be root's, and the user's own install and
// uninstall, and every other program that writes its manifests there, would fail. So that is
// refused with the command that installs as the home's owner, rather than mended with chown:
// a chown by root inside a home its owner controls can be led elsewhere by a planted symlink.
Problem foreignHomeRefusal(const Scope& scope, std::span<const std::string_view> args,
                           std::string_view invokedAs) {
    if (scope.system || !scope.dirs) {
        return std::nullopt;
    }
    const auto owner = setup::ownerOf(scope.dirs->home);
    if (!owner || setup::isOurs(*owner)) {
        return std::nullopt;
    }
    const std::string user = setup::localUserName(*owner).value_or("#" + std::to_string(*owner));
    std::string command = "sudo -u " + shellWord(user) + " -H " + shellWord(invokedAs) + " install";
    for (const auto arg : args) {
        command += " " + shellWord(arg);
    }
    return ourCommand("install") + ": " + scope.dirs->home.string() + " belongs to " + user +
           ", and what this made there would not be theirs; run it as them: " + command +
           " (or install for every user with --system)";
}

}  // namespace nesk::setup
