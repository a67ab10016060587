// SPDX-License-Identifier: MIT
// What install settles before it writes anything: the path the manifests name, and whether the
// home it would write in is the caller's own.
#include "setup/install/install_checks.hpp"

#include "platform/system/file_system.hpp"
#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/host_path.hpp"
#include "setup/catalog/text.hpp"

#include <string>

namespace nesk::setup {
namespace fs = std::filesystem;

// What the manifests name: --host-path, or this binary by the path it was run by.
std::optional<fs::path> hostPathFor(const Options& options, const Scope& scope,
                                    std::string_view invokedAs, const Printer& err) {
    if (options.hostPath) {
        return chooseHostPath({.invokedAs = invokedAs,
                               .running = {},
                               .explicitPath = options.hostPath,
                               .root = scope.root});
    }
    const auto running = setup::thisExecutable();
    if (!running) {
        err("nesk-bridge install: cannot tell where this binary is (/proc/self/exe), or it was "
            "deleted; name it with --host-path PATH");
        return std::nullopt;
    }
    return chooseHostPath({.invokedAs = invokedAs,
                           .running = *running,
                           .explicitPath = std::nullopt,
                           .root = scope.system ? scope.root : fs::path("/")});
}

// Made as root in a user's home, the folders would be root's, and the user's own install and
// uninstall, and every other program that writes its manifests there, would fail. So that is
// refused with the command that installs as the home's owner, rather than mended with chown:
// a chown by root inside a home its owner controls can be led elsewhere by a planted symlink.
std::optional<std::string> foreignHomeRefusal(const Scope& scope,
                                              std::span<const std::string_view> args,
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
    return "nesk-bridge install: " + scope.dirs->home.string() + " belongs to " + user +
           ", and what this made there would not be theirs; run it as them: " + command +
           " (or install for every user with --system)";
}

}  // namespace nesk::setup
