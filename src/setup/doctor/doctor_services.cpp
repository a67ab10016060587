// SPDX-License-Identifier: MIT
// The services doctor checks: this binary, the local server, the session bus and the journal.
#include "setup/doctor/doctor_services.hpp"

#include "build_settings.hpp"
#include "build_version.hpp"
#include "platform/bus/dbus_address.hpp"
#include "platform/logs/journal_sink.hpp"
#include "platform/logs/log.hpp"
#include "platform/logs/syslog_sink.hpp"
#include "platform/system/file_system.hpp"
#include "platform/text/json.hpp"
#include "request/deep_link.hpp"
#include "setup/catalog/text.hpp"
#include "setup/doctor/probes.hpp"

#include <string>

namespace nesk::setup {
namespace fs = std::filesystem;

// Checks what doctor can reach from here: its own binary, the local server, the session bus and
// the place the log goes to. The functions are independent and share no state; each adds exactly
// one check whichever way it returns, so the order of calls only sets the order of the report.
// Only a server that gives no answer is marked as a problem of the moment; every other problem
// here keeps the default cause, the set-up.
void checkBinary(const std::optional<fs::path>& binary, CheckList& checks) {
    const std::string version = ourCommand() + " " + std::string(settings::kVersion);
    if (!binary) {
        checks.add("binary", CheckStatus::problem, "binary",
                   version + ", but where it lives cannot be told (was it deleted?)",
                   "reinstall it, then run " + ourCommand("install"));
        return;
    }
    checks.add("binary", CheckStatus::ok, "binary", binary->string() + " (" + version + ")");
}

void checkServer(CheckList& checks) {
    const std::string subject = "local server";
    const std::string where = localServerAuthority();
    const auto route = pingRoute();
    const std::string ping = std::string(route.method) + " " + std::string(route.path);
    const std::string port = localServerPort();
    const auto outcome = pingLocalServer();
    // No outcome at all means that the ping did not finish, as opposed to one that finished with
    // an error. Both are cured by starting the application, hence the runtime cause.
    if (!outcome) {
        checks.add("server", CheckStatus::problem, subject,
                   ping + " on " + where + " never completed", "start the Nesk application",
                   Cause::runtime);
        return;
    }
    // Also catches an outcome with neither error nor response, so that the response can be
    // dereferenced below.
    if (outcome->error || !outcome->response) {
        checks.add("server", CheckStatus::problem, subject,
                   "no answer on " + where + " (" +
                       (outcome->error ? outcome->error->localizedDescription : "no response") +
                       ")",
                   "start the Nesk application", Cause::runtime);
        return;
    }
    const int status = outcome->response->statusCode;
    const std::string body = outcome->body.value_or("");
    const std::string http = "HTTP " + std::to_string(status);
    // Tested before the body is looked at, so that a busy application is not taken for another
    // program because of what its 503 carries.
    if (status == 503) {
        checks.add("server", CheckStatus::note, subject,
                   where + " answers " + ping + ", but is busy (" + http + ")");
        return;
    }
    const auto value = platform::readJson(body);
    // An empty body or a JSON object passes for the application, and the status then grades it:
    // 200 with an object is ok, 404 with no body is a note. A 200 with an HTML page is neither,
    // and falls through to the problem below.
    if (body.empty() || (value && value->is_object())) {
        const std::string shown = body.empty() ? "no body" : excerpt(body);
        checks.add("server", status >= 200 && status < 300 ? CheckStatus::ok : CheckStatus::note,
                   subject, where + " answers " + ping + ": " + http + ", " + shown);
        return;
    }
    // The cause stays at set-up here, since starting the application does not help while another
    // program holds the port.
    checks.add("server", CheckStatus::problem, subject,
               "something answers on " + where + ", but not as the Nesk application (" + http +
                   ", body " + excerpt(body, 60) + ")",
               "is another program using port " + port + "? See: ss -ltnp 'sport = :" + port + "'");
}

void checkSessionBus(CheckList& checks) {
    const std::string subject = "session bus";
    // Where the product itself would post its change signal, by the same rule.
    const auto bus = platform::sessionBusLocation();
    using enum platform::SessionBusLocation::Source;
    // The variable is named only when the address came from it, so the reader knows whether there
    // is a setting to correct.
    const std::string source =
        bus.source == environment ? "DBUS_SESSION_BUS_ADDRESS=" + bus.text : bus.text;
    std::error_code ec;
    // Only for the runtime socket is the text a file path that can be tested. With ec given, a
    // failing lookup does not throw and counts as no socket. Having no bus is a note, while a bus
    // that is there but refuses is a problem below.
    if (bus.source == runtimeSocket && !fs::is_socket(bus.text, ec)) {
        checks.add("sessionBus", CheckStatus::note, subject,
                   "none (DBUS_SESSION_BUS_ADDRESS is unset and there is no user bus socket), so "
                   "the Nesk application is not told when a download is queued");
        return;
    }
    // A value is the reason for the failure; none means that the connection worked.
    if (const auto failure = probeBus(bus.addresses)) {
        checks.add("sessionBus", CheckStatus::problem, subject,
                   source + " does not connect (" + *failure +
                       "), so the Nesk application is not told when a download is queued",
                   "unset DBUS_SESSION_BUS_ADDRESS or point it at your session's bus");
        return;
    }
    checks.add("sessionBus", CheckStatus::ok, subject, "connected through " + source);
}

void checkJournal(CheckList& checks) {
    if (platform::logsGoToJournal()) {
        checks.add("journal", CheckStatus::ok, "log",
                   "to the journal: see journalctl -t " + ourCommand());
        return;
    }
    // Having no journal is only a note, as errors still have somewhere to go. The single quotes in
    // the hint keep the shell from removing the double quotes the JSON needs.
    checks.add("journal", CheckStatus::note, "log",
               std::string("no journal at ") + platform::kJournalSocketPath +
                   ", so errors go to the system log (" + platform::kSyslogSocketPath +
                   "), debug lines and what it refuses to stderr, which browsers do not keep",
               "to see them, run in a terminal: " + ourCommand() + " send '{\"action\":\"ping\"}'");
}

}  // namespace nesk::setup
