// SPDX-License-Identifier: MIT
// What the real binary tells a person at its command line: help, a wrong word, and why a
// message sent by hand failed.
#include "platform/text/json.hpp"
#include "support/child_process.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nesk::setup {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

TEST(CommandLine, HelpAndWrongWordsSayWhatTheyNeed) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> output;  // on stdout for --help, else on stderr
    };
    const Case cases[] = {
        {{"--help"},
         0,
         {"send JSON", "install", "uninstall", "manifest --family", "doctor", "--manifest-dir",
          "--host-path", "NESK_LOG_PRIVATE=1", "DESTDIR", "Exit status:", "3  doctor",
          "journalctl -t nesk-bridge"}},
        {{"bogus"}, 2, {"nesk-bridge: unknown command 'bogus'\n", "nesk-bridge --help"}},
        // A browser's arguments never look like this; a person's typo is named, not ignored.
        {{"instal", "--browser", "firefox"}, 2, {"unknown command 'instal'"}},
        {{"send"}, 2, {"give one JSON message"}},
        {{"send", "{}", "{}"}, 2, {"give one JSON message"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto result = test::runBridge(c.args);
        EXPECT_EQ(result.status, c.status);
        const std::string& shown = c.status == 0 ? result.output : result.errors;
        for (const auto& text : c.output) {
            EXPECT_THAT(shown, HasSubstr(text));
        }
        if (c.status != 0) {
            EXPECT_THAT(result.output, IsEmpty());
            // One line naming the fault, not the whole usage.
            EXPECT_THAT(result.errors, Not(HasSubstr("Usage:")));
        }
    }
}

// The person who typed the message sees the reason; the log line keeps it private.
TEST(CommandLine, SendShowsWhyItFailedWhileTheLogStaysPrivate) {
    const test::LocalServerDown down;
    test::TempDir home;
    const auto result =
        test::runBridge({"send", R"({"action":"ping"})"},
                        {{"HOME", home.path().string()}, {"NESK_LOG_PRIVATE", std::nullopt}});
    EXPECT_EQ(result.status, 1);
    const auto reply = platform::readJson(result.output);
    ASSERT_TRUE(reply && reply->is_object()) << result.output;
    EXPECT_EQ(reply->as_object().at("error"), JsonValue("Nesk app is not running"));

    const std::string prefix = "nesk-bridge send: LocalServer communication failed: ";
    const auto line = result.errors.find(prefix);
    ASSERT_NE(line, std::string::npos) << result.errors;
    const std::string reason = result.errors.substr(
        line + prefix.size(), result.errors.find('\n', line) - line - prefix.size());
    EXPECT_THAT(reason, AllOf(Not(IsEmpty()), Not(HasSubstr("<private>"))));
    // That line is all the person reads: the log's own line goes to the journal or the system
    // log, and never to the terminal as well.
    EXPECT_EQ(result.errors.find(prefix), 0U) << result.errors;
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
}

}  // namespace
}  // namespace nesk::setup
