// SPDX-License-Identifier: MIT
// `nesk-bridge manifest`: the host manifest on stdout, for packaging scripts that install it
// themselves.
#include "setup/install/manifest_command.hpp"

#include "platform/system/descriptor.hpp"
#include "platform/system/exit_status.hpp"
#include "platform/system/file_system.hpp"
#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/host_manifest.hpp"
#include "setup/catalog/host_path.hpp"
#include "setup/catalog/text.hpp"
#include "setup/install/install_options.hpp"

namespace nesk::setup {
namespace fs = std::filesystem;

int runManifestCommand(std::span<const std::string_view> args, std::string_view invokedAs,
                       int outputFd, int errorFd) {
    const Printer err(errorFd);
    const auto options = parseCommandOptions(args, Command::manifest, err);
    if (!options) {
        return platform::kExitUsage;
    }
    ExtensionIds ids;
    if (!collectIds(*options, ids, err)) {
        return platform::kExitUsage;
    }
    const auto& allowed = ids.of(*options->family);
    if (allowed.empty()) {
        err((ourCommand("manifest") + ": no ") +
            (*options->family == BrowserFamily::chromium ? "Chromium" : "Firefox") +
            "-family extension id is known, and a manifest that allows none is of no use; pass "
            "--extension-id ID");
        return platform::kExitFailure;
    }
    std::optional<fs::path> path = options->hostPath;
    if (!path) {
        const auto running = setup::thisExecutable();
        if (!running) {
            err(ourCommand("manifest") +
                ": cannot tell where this binary is; name it with "
                "--host-path PATH");
            return platform::kExitFailure;
        }
        path = chooseHostPath(
            {.invokedAs = invokedAs, .running = *running, .explicitPath = {}, .root = "/"});
    }
    const auto text = manifestText({path->string(), *options->family, allowed});
    if (!text) {
        err(ourCommand("manifest") + ": the path is not valid UTF-8, so it cannot go into JSON");
        return platform::kExitFailure;
    }
    // A packaging script that redirects this into a file must not get an empty one and a 0.
    if (!platform::writeAll(outputFd, *text)) {
        const auto error = platform::lastError();
        err(ourCommand("manifest") +
            ": cannot write the manifest to standard output: " + error.message());
        return platform::kExitFailure;
    }
    return platform::kExitSuccess;
}

}  // namespace nesk::setup
