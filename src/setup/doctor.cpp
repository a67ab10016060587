// `nesk-bridge doctor`: runs every check area and prints the result for people or scripts.
#include "setup/doctor.hpp"

#include "platform/descriptor.hpp"
#include "platform/file_system.hpp"
#include "setup/doctor_areas.hpp"
#include "setup/doctor_report.hpp"

#include <string>

namespace nesk::setup {

namespace {

enum class Format { text, json };

}  // namespace

int runDoctorCommand(std::span<const std::string_view> args, int outputFd, int errorFd) {
    Format format = Format::text;
    for (const auto arg : args) {
        if (arg != "--json") {
            const std::string message = "nesk-bridge doctor: unknown option: " + std::string(arg) +
                                        "\nUsage: nesk-bridge doctor [--json]\n";
            platform::writeAll(errorFd, message);
            return 2;
        }
        format = Format::json;
    }
    const auto binary = platform::thisExecutable();
    CheckList checks;
    checkBinary(binary, checks);
    checkBrowsers(binary, userDirsFromEnvironment(), checks);
    checkServer(checks);
    checkStores(checks);
    checkSessionBus(checks);
    checkJournal(checks);
    checkOpener(checks);
    platform::writeAll(outputFd, format == Format::json
                                     ? renderJson(checks, binary ? binary->string() : "")
                                     : renderText(checks));
    return doctorExitStatus(checks);
}

}  // namespace nesk::setup
