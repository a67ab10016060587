// SPDX-License-Identifier: MIT
// `nesk-bridge manifest`: the host manifest on stdout, for packaging scripts that install it
// themselves.
#include "setup/catalog/host_manifest.hpp"
#include "setup/catalog/host_path.hpp"
#include "setup/install/install_command.hpp"
#include "setup/install/install_options.hpp"

#include "platform/system/file_system.hpp"
#include "setup/catalog/file_checks.hpp"

namespace nesk::setup {
namespace fs = std::filesystem;

int runManifestCommand(std::span<const std::string_view> args, std::string_view invokedAs,
                       int outputFd, int errorFd) {
    const Printer err(errorFd);
    std::string error;
    const auto options = parseOptions(args, Command::manifest, error);
    if (!options) {
        err("nesk-bridge manifest: " + error);
        return 2;
    }
    ExtensionIds ids;
    if (!collectIds(*options, ids, err)) {
        return 2;
    }
    const auto& allowed = ids.of(*options->family);
    if (allowed.empty()) {
        err(std::string("nesk-bridge manifest: no ") +
            (*options->family == BrowserFamily::chromium ? "Chromium" : "Firefox") +
            "-family extension id is known, and a manifest that allows none is of no use; pass "
            "--extension-id ID");
        return 1;
    }
    std::optional<fs::path> path = options->hostPath;
    if (!path) {
        const auto running = setup::thisExecutable();
        if (!running) {
            err("nesk-bridge manifest: cannot tell where this binary is; name it with "
                "--host-path PATH");
            return 1;
        }
        path = chooseHostPath(
            {.invokedAs = invokedAs, .running = *running, .explicitPath = {}, .root = "/"});
    }
    const auto text = manifestText({path->string(), *options->family, allowed});
    if (!text) {
        err("nesk-bridge manifest: the path is not valid UTF-8, so it cannot go into JSON");
        return 1;
    }
    platform::writeAll(outputFd, *text);
    return 0;
}

}  // namespace nesk::setup
