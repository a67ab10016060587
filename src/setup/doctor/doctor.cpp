// SPDX-License-Identifier: MIT
// `nesk-bridge doctor`: runs every check area and prints the result for people or scripts.
#include "setup/doctor/doctor.hpp"

#include "platform/system/descriptor.hpp"
#include "platform/system/exit_status.hpp"
#include "platform/system/file_system.hpp"
#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/host_path.hpp"
#include "setup/catalog/text.hpp"
#include "setup/doctor/doctor_browsers.hpp"
#include "setup/doctor/doctor_links.hpp"
#include "setup/doctor/doctor_report.hpp"
#include "setup/doctor/doctor_services.hpp"
#include "setup/doctor/doctor_stores.hpp"
#include "setup/install/install_options.hpp"

#include <string>

namespace nesk::setup {

int runDoctorCommand(std::span<const std::string_view> args, std::string_view invokedAs,
                     int outputFd, int errorFd) {
    std::string error;
    const auto options = parseOptions(args, Command::doctor, error);
    if (!options) {
        platform::printTo(errorFd, ourCommand("doctor") + ": " + error +
                                       "\nUsage: " + ourCommand() +
                                       " doctor [--json] [--manifest-dir "
                                       "DIR --family chromium|firefox]\n");
        return platform::kExitUsage;
    }
    const auto binary = setup::thisExecutable();
    // The path install would write, by the same rule: what a repair command is run by.
    std::optional<std::filesystem::path> hostPath;
    if (binary) {
        hostPath = chooseHostPath(
            {.invokedAs = invokedAs, .running = *binary, .explicitPath = {}, .root = "/"});
    }
    CheckList checks;
    checkBinary(hostPath, checks);
    checkBrowsers({.binary = binary, .hostPath = hostPath, .custom = options->customBrowser()},
                  userDirsFromEnvironment(), checks);
    checkServer(checks);
    checkStores(checks);
    checkSessionBus(checks);
    checkJournal(checks);
    const auto sandboxed = sandboxedBrowsers(userDirsFromEnvironment());
    checkOpener(checks);
    checkLinkHandler(sandboxed, checks);
    checkPortal(sandboxed, checks);
    platform::printTo(outputFd, options->json ? renderJson(checks, binary ? binary->string() : "")
                                              : renderText(checks));
    return doctorExitStatus(checks);
}

}  // namespace nesk::setup
