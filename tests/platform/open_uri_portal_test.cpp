// SPDX-License-Identifier: MIT
// The portal's OpenURI against a stand-in portal on a private bus: every answer it can give.
#include "platform/desktop/open_uri_portal.hpp"

#include "support/portal_bus.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/url/url.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace nesk::platform {
namespace {

using test::FakePortal;
using test::PortalAnswer;
using test::PortalRequest;
using test::PrivateSessionBus;
using test::ScopedEnvVar;

const boost::urls::url kLink("nesk://add?url=https%3A%2F%2Fexample.com%2Fa.zip&name=a%20b");

// The call's own bound is a second; the library's default waits are 25 s and more. Ten seconds
// tells a bounded call from one left to those defaults.
constexpr auto kHangBound = std::chrono::seconds(10);

// Asks the portal with the given bus as the session bus; how long it took beside the answer.
std::pair<PortalOutcome, std::chrono::steady_clock::duration> askPortalOn(
    const std::string& address) {
    ScopedEnvVar bus("DBUS_SESSION_BUS_ADDRESS", address);
    const auto start = std::chrono::steady_clock::now();
    const PortalOutcome outcome = openURIWithPortal(kLink);
    return {outcome, std::chrono::steady_clock::now() - start};
}

std::string escapedSender(std::string sender) {
    sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return sender;
}

// The method return only says the request was taken; its Response says what became of it.
TEST(OpenURIPortal, TheRequestsResponseDecidesTheOutcome) {
    struct Case {
        PortalAnswer answer;
        PortalOutcome outcome;
    };
    const Case cases[] = {
        {PortalAnswer::opens, PortalOutcome::opened},
        {PortalAnswer::cancelled, PortalOutcome::cancelled},
        {PortalAnswer::fails, PortalOutcome::failed},
        {PortalAnswer::asksTheUser, PortalOutcome::withTheUser},
        {PortalAnswer::opensOnItsOwnPath, PortalOutcome::opened},
        {PortalAnswer::refuses, PortalOutcome::refused},
        {PortalAnswer::silent, PortalOutcome::noAnswer},
        {PortalAnswer::hasNoOpenURI, PortalOutcome::noOpenURI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        PrivateSessionBus bus;
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        FakePortal portal(bus.address(), c.answer);
        ASSERT_TRUE(portal.ready());

        const auto [outcome, took] = askPortalOn(bus.address());
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_LT(took, kHangBound);
        const auto requests = portal.requests();
        if (c.answer == PortalAnswer::hasNoOpenURI) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        const PortalRequest& request = requests[0];
        EXPECT_EQ(request.uri, kLink.buffer());
        EXPECT_EQ(request.parentWindow, "");
        EXPECT_EQ(request.optionKeys, std::vector<std::string>{"handle_token"});
        EXPECT_FALSE(request.handleToken.empty());
        EXPECT_EQ(request.handleToken.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string::npos)
            << request.handleToken;
        if (c.answer == PortalAnswer::opens) {
            EXPECT_EQ(request.handle, "/org/freedesktop/portal/desktop/request/" +
                                          escapedSender(request.sender) + "/" +
                                          request.handleToken);
        }
        // Leaving the bus would close the chooser the user has not answered yet.
        if (c.outcome == PortalOutcome::withTheUser) {
            EXPECT_TRUE(portal.callerStillConnected(request));
        }
    }
}

TEST(OpenURIPortal, DeclinesOnABusWithoutAPortal) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    EXPECT_EQ(askPortalOn(bus.address()).first, PortalOutcome::notRunning);
}

// A portal started for this call could still be starting when the call gives up, and then open
// the link after the workspace has: so the call never starts one.
TEST(OpenURIPortal, DoesNotStartAPortalOnDemand) {
    test::TempDir services;
    const auto started = services.path() / "started";
    const auto script = services.path() / "portal.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << started.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(services.path() / "org.freedesktop.portal.Desktop.service")
        << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" << script.string() << "\n";
    PrivateSessionBus bus(services.path());
    ASSERT_FALSE(bus.address().empty());

    EXPECT_EQ(askPortalOn(bus.address()).first, PortalOutcome::notRunning);
    EXPECT_FALSE(std::filesystem::exists(started));
}

TEST(OpenURIPortal, DeclinesWhenThereIsNoSessionBus) {
    test::TempDir empty;
    struct Case {
        const char* name;
        std::optional<std::string> busAddress;
        std::optional<std::string> runtimeDir;
    };
    const Case cases[] = {
        {"address to no socket", "unix:path=" + (empty.path() / "bus").string(), std::nullopt},
        {"address that does not parse", "no-such-transport:", std::nullopt},
        {"no address, runtime dir without a bus", std::nullopt, empty.path().string()},
        {"no address, no runtime dir", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnvVar address("DBUS_SESSION_BUS_ADDRESS", c.busAddress);
        ScopedEnvVar runtime("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(openURIWithPortal(kLink), PortalOutcome::noSessionBus) << c.name;
    }
}

// A socket that takes connections and never says a word: the connection never authenticates.
TEST(OpenURIPortal, GivesUpOnABusThatNeverAnswers) {
    test::TempDir dir;
    const std::string path = (dir.path() / "silent").string();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    const auto [outcome, took] = askPortalOn("unix:path=" + path);
    close(listener);
    EXPECT_EQ(outcome, PortalOutcome::noSessionBus);
    EXPECT_LT(took, kHangBound);
}

}  // namespace
}  // namespace nesk::platform
