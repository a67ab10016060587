// SPDX-License-Identifier: MIT
#include "support/portal_holders.hpp"

#include "platform/desktop/portal_holder.hpp"
#include "support/files.hpp"

#include <filesystem>
#include <thread>

namespace nesk::test {

std::size_t holdersOn(const std::string& address) {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string command = contentsOf(entry.path() / "cmdline");
        if (command.find(std::string(platform::kPortalHolderFlag)) == std::string::npos) {
            continue;
        }
        const std::string environment = contentsOf(entry.path() / "environ");
        if (environment.find("DBUS_SESSION_BUS_ADDRESS=" + address + '\0') != std::string::npos) {
            ++found;
        }
    }
    return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace nesk::test
