// SPDX-License-Identifier: MIT
// Doctor's host probe against small programs that answer a ping frame well, badly or not at all.
#include "setup/doctor/probes.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace nesk::setup {
namespace {

namespace fs = std::filesystem;

TEST(HostProbe, TellsAFramedJsonReplyFromEveryOtherAnswer) {
    // As the doctor command does: a host that stops reading is a failed write, not our death.
    std::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* what;
        const char* script;  // the body of a /bin/sh program
        Problem failure;
    };
    // printf's octal escapes write the native-order length: 2 bytes, or 2 MiB (00 00 20 00).
    const Case cases[] = {
        {"a framed JSON reply", R"(head -c 21 >/dev/null; printf '\002\000\000\000{}')",
         std::nullopt},
        {"a reply that arrives in pieces",
         R"(printf '\002\000'; sleep 0.1; printf '\000\000{'; sleep 0.1; printf '}')",
         std::nullopt},
        {"a framed reply that is not JSON", R"(printf '\002\000\000\000no')",
         "its reply is not JSON"},
        {"a length past the browser's 1 MiB", R"(printf '\000\000\040\000{}')",
         "its reply is not a native-messaging frame"},
        {"an exit without a reply", "head -c 21 >/dev/null; exit 0", "it exited without replying"},
        {"half a frame, then an exit", R"(printf '\005\000\000\000{}')",
         "it exited without replying"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path host = dir.path() / "host";
        std::ofstream(host) << "#!/bin/sh\n" << c.script << "\n";
        fs::permissions(host, fs::perms(0755));
        const auto failure = probeNativeHost(host, {"chrome-extension://x/"});
        // Whether a host that exits at once took the ping first is timing; the start matters.
        if (failure && c.failure) {
            EXPECT_TRUE(failure->starts_with(*c.failure)) << *failure;
        } else {
            EXPECT_EQ(failure, c.failure);
        }
    }
}

TEST(HostProbe, AProgramThatCannotStartSaysWhy) {
    test::TempDir dir;
    const auto failure = probeNativeHost(dir.path() / "missing", {});
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "it cannot be started (No such file or directory)");
}

}  // namespace
}  // namespace nesk::setup
