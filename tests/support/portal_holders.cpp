// SPDX-License-Identifier: MIT
#include "support/portal_holders.hpp"

#include "platform/desktop/portal_holder.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

namespace nesk::test {

// Finds holder processes through /proc, polls a condition until a deadline, and runs one host
// process through a batch of downloads. A process counts as a holder only when its command line
// carries the holder flag and its environment names the given bus, so those on other buses stay
// out. The host is built in the caller's optional, which keeps the object after its process has
// exited.
std::size_t holdersOn(const std::string& address) {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string command = contentsOf(entry.path() / "cmdline");
        if (command.find(std::string(platform::kPortalHolderFlag)) == std::string::npos) {
            continue;
        }
        const std::string environment = contentsOf(entry.path() / "environ");
        // Entries in environ end with a NUL; matching it too keeps an address ending in bus1 from
        // matching one ending in bus12.
        if (environment.find("DBUS_SESSION_BUS_ADDRESS=" + address + '\0') != std::string::npos) {
            ++found;
        }
    }
    return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The condition is tried before the clock is read, so it runs at least once, even with a
        // zero limit.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void downloadOnOnePortOfASandboxedHost(std::optional<BridgeProcess>& host,
                                       const std::filesystem::path& dataHome,
                                       const std::string& busAddress,
                                       const std::vector<std::string>& urls) {
    auto& bridge =
        host.emplace(std::vector<std::string>{"chrome-extension://sandboxed/"},
                     std::map<std::string, std::string>{{"XDG_DATA_HOME", dataHome.string()},
                                                        {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                                        {"SNAP", "/snap/browser/1"},
                                                        {"NESK_LOG_DEBUG", "1"}});
    for (const std::string& url : urls) {
        // The URL enters the JSON as it stands, so it must hold no quote or backslash.
        bridge.writeFrame(R"({"action":"download","url":")" + url + R"("})");
    }
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const auto reply = bridge.readReply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->as_object().at("status"), "queued");
    }
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(std::chrono::seconds(60)), 0);
}

}  // namespace nesk::test
