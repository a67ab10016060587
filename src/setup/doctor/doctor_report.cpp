// SPDX-License-Identifier: MIT
// Doctor's text and JSON renderings.
#include "setup/doctor/doctor_report.hpp"

#include "build_settings.hpp"
#include "build_version.hpp"
#include "platform/system/exit_status.hpp"
#include "platform/text/json.hpp"
#include "setup/catalog/text.hpp"

#include <algorithm>

namespace nesk::setup {

// Turns a finished CheckList into an exit status, a text or a JSON report, without changing the
// list. All three take their totals from problems() and setupProblems(), so they agree with each
// other. Set-up problems outrank those of the moment: one of each gives kExitFailure.
int doctorExitStatus(const CheckList& checks) {
    if (checks.setupProblems() > 0) {
        return platform::kExitFailure;
    }
    return checks.problems() > 0 ? platform::kExitOnlyRuntimeProblems : platform::kExitSuccess;
}

std::string renderText(const CheckList& checks) {
    std::string text;
    for (const auto& check : checks.checks()) {
        std::string status(statusText(check.status));
        // The status takes exactly eight columns so that the subjects line up: a word of seven
        // letters keeps one space after it, and a longer one would lose its gap or its end.
        status.resize(8, ' ');
        text.append(status).append(check.subject).append(": ").append(check.detail);
        if (!check.hint.empty()) {
            text.append("; ").append(check.hint);
        }
        text.push_back('\n');
    }
    const std::size_t problems = checks.problems();
    text.append(problems == 0 ? "no problems found"
                              : plural(problems, "problem", "problems") + " found");
    // Said only when every problem is of the moment; a single set-up problem among them suppresses
    // it.
    if (problems > 0 && checks.setupProblems() == 0) {
        text.append(": the set-up is sound, only the Nesk application is not answering");
    }
    text.push_back('\n');
    return text;
}

std::string renderJson(const CheckList& checks, const std::string& binary) {
    JsonArray list;
    for (const auto& check : checks.checks()) {
        JsonObject item;
        item["id"] = check.id;
        item["status"] = statusText(check.status);
        item["subject"] = check.subject;
        item["detail"] = check.detail;
        if (!check.hint.empty()) {
            item["hint"] = check.hint;
        }
        // The cause has a default value even where nothing is wrong, so it is written for problems
        // only. Scripts must expect "cause" and "hint" to be absent.
        if (check.status == CheckStatus::problem) {
            item["cause"] = causeText(check.cause);
        }
        list.emplace_back(std::move(item));
    }
    const std::size_t problems = checks.problems();
    JsonObject report;
    report["schemaVersion"] = kDoctorSchemaVersion;
    report["version"] = settings::kVersion;
    report["hostName"] = settings::kHostName;
    report["binary"] = binary;
    // Notes do not count here: a report full of them is still ok.
    report["ok"] = problems == 0;
    report["problems"] = problems;
    report["setupProblems"] = checks.setupProblems();
    report["exitStatus"] = doctorExitStatus(checks);
    report["checks"] = std::move(list);
    // Paths that are not UTF-8 cannot go into JSON; the report then says so.
    auto text = platform::writeJsonPretty(report);
    // The fallback is written by hand, so it cannot fail the same way. It is valid JSON but has
    // only "ok" and "error", none of the other members.
    return text ? *text + "\n" : "{\"ok\": false, \"error\": \"report is not valid UTF-8\"}\n";
}

}  // namespace nesk::setup
