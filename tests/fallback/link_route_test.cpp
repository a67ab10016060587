// SPDX-License-Identifier: MIT
// The route a link takes: the real extension context, portal double and fake opener. Outside an
// application sandbox the host starts the handler's desktop entry (the fake desktop's handler is
// the fake opener); inside, the desktop portal, and xdg-open only when the portal could not take
// it or declined it, never after the portal left it with the user.
#include "fallback/open_link.hpp"
#include "host/native_messaging_context.hpp"
#include "platform/services.hpp"
#include "platform/services/workspace.hpp"
#include "support/bridge_process.hpp"
#include "support/bus_proxy.hpp"
#include "support/fake_opener.hpp"
#include "support/portal_bus.hpp"
#include "support/portal_holders.hpp"
#include "support/private_namespaces.hpp"
#include "support/recording.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <boost/url/url.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nesk::fallback {
namespace {

using test::PortalAnswer;

const std::string kLink = "nesk://add?url=https%3A%2F%2Fh%2Fa.zip&filename=a.zip";

struct Case {
    const char* name;
    bool sandboxed;
    std::optional<PortalAnswer> portal;  // none: nothing serves the portal's name
    std::size_t portalAsked;
    std::size_t openerRuns;
    std::vector<std::string> errors;
};

TEST(LinkRoute, ThePortalOnlyInsideASandboxAndAnotherRouteOnlyWhereThePortalDidNotTakeTheLink) {
    const Case cases[] = {
        {"outside a sandbox the handler's entry, even with a portal",
         false,
         PortalAnswer::opens,
         0,
         1,
         {}},
        {"portal opens", true, PortalAnswer::opens, 1, 0, {}},
        {"portal leaves it with the user", true, PortalAnswer::asksTheUser, 1, 0, {}},
        // The user's no is final: xdg-open in a sandbox is the portal again, a second chooser.
        {"user cancels the chooser",
         true,
         PortalAnswer::cancelled,
         1,
         0,
         {"Link not opened: the user cancelled the desktop portal's chooser"}},
        {"portal fails",
         true,
         PortalAnswer::fails,
         1,
         0,
         {"Link not opened: the desktop portal ended the request without opening it (no "
          "application it can see takes the link, or its chooser was closed)"}},
        // It may still open the link: another route could open it twice.
        {"portal never answers the call",
         true,
         PortalAnswer::silent,
         1,
         0,
         {"Link not opened: the desktop portal did not answer in time"}},
        // A Snap has a way out without the portal: its xdg-open asks snapd.
        {"portal refuses the call", true, PortalAnswer::refuses, 1, 1, {}},
        {"portal without OpenURI", true, PortalAnswer::hasNoOpenURI, 0, 1, {}},
        {"no portal on the bus", true, std::nullopt, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivateSessionBus bus;
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        std::optional<test::FakePortal> portal;
        if (c.portal) {
            portal.emplace(bus.address(), *c.portal);
            ASSERT_TRUE(portal->ready());
        }
        test::ScopedEnvVar busAddress("DBUS_SESSION_BUS_ADDRESS", bus.address());
        test::ScopedEnvVar snap(
            "SNAP", c.sandboxed ? std::optional<std::string>("/snap/browser/1") : std::nullopt);
        test::FakeOpener opener;
        const auto workspace = platform::Workspace::makeDesktopWorkspace();
        const platform::ScopedService<platform::Workspace> workspaceInForce(*workspace);
        test::RecordingLogSink log;

        openLink(std::make_shared<host::NativeMessagingContext>(std::nullopt, [](JsonValue) {}),
                 boost::urls::url(kLink));

        EXPECT_EQ(portal ? portal->requests().size() : 0u, c.portalAsked);
        const auto runs = opener.waitForRuns(1, std::chrono::seconds(c.openerRuns == 0 ? 1 : 10));
        ASSERT_EQ(runs.size(), c.openerRuns);
        if (!runs.empty()) {
            EXPECT_EQ(runs[0].arguments, std::vector<std::string>{kLink});
        }
        EXPECT_EQ(log.errors(), c.errors);
    }
}

// The portal closes a request, and the chooser it shows, when the caller leaves the bus; the host
// leaves a moment after its reply.
TEST(LinkRoute, ARequestLeftWithTheUserOutlivesTheHostAndIsNotOpenedAnotherWay) {
    const test::LocalServerDown down;
    const test::TempDir data;
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    test::FakePortal portal(bus.address(), PortalAnswer::asksTheUser);
    ASSERT_TRUE(portal.ready());
    test::FakeOpener opener;

    test::BridgeProcess bridge({"chrome-extension://sandboxed/"},
                               {{"XDG_DATA_HOME", data.path().string()},
                                {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                {"SNAP", "/snap/browser/1"}});
    bridge.writeFrame(R"({"action":"download","url":"https://h/a.zip"})");
    bridge.closeInput();
    const auto reply = bridge.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->as_object().at("status"), "queued");
    EXPECT_EQ(bridge.waitForExit(), 0);

    const auto requests = portal.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uri, "nesk://add?url=https://h/a.zip");
    EXPECT_TRUE(portal.callerStillConnected(requests[0]));
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());
}

using test::eventually;
using test::holdersOn;

// Another owner of a name the sandbox may talk to: the bus proxy tells the app, as it does
// whenever such a name changes hands.
void changeAPortalNamesOwner(const std::string& address) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    EXPECT_GE(sd_bus_request_name(bus, "org.freedesktop.portal.Other", 0), 0);
    EXPECT_GE(sd_bus_release_name(bus, "org.freedesktop.portal.Other"), 0);
    sd_bus_flush_close_unref(bus);
}

// A burst of links while a chooser waits: one chooser, one holder, the links behind it opened
// in turn once the user picks an application; a name changing owner on the way ends nothing.
class LinksLeftWithTheUser : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty());
        ASSERT_TRUE(portal.ready());
        // Through the sandbox's real bus proxy where it is installed.
        if (!proxy.address().empty()) {
            address = proxy.address();
        }
    }

    // `links` downloads on one port of a sandboxed host, all answered "queued".
    void downloadOnOnePort(std::size_t links) {
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < links; ++i) {
            urls.push_back("https://h/" + std::to_string(i) + ".zip");
        }
        test::downloadOnOnePortOfASandboxedHost(host, data.path(), address, urls);
    }
    std::string log() { return host->standardError(); }

    const test::LocalServerDown down;
    const test::TempDir data;
    test::PrivateSessionBus bus;
    test::FakePortal portal{bus.address(), PortalAnswer::asksTheUser};
    test::FilteringBusProxy proxy{bus.address(), "org.chromium.Chromium"};
    std::string address = bus.address();
    test::FakeOpener opener;
    std::optional<test::BridgeProcess> host;
};

TEST_F(LinksLeftWithTheUser, OneChooserOneHolderAndTheRestOpenedInTurnOnceTheUserChooses) {
    constexpr std::size_t kLinks = 20;
    ASSERT_NO_FATAL_FAILURE(downloadOnOnePort(kLinks));
    ASSERT_EQ(portal.requests().size(), 1u);
    EXPECT_EQ(holdersOn(address), 1u);

    changeAPortalNamesOwner(bus.address());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(holdersOn(address), 1u) << "a name changing owner ended the holder";
    EXPECT_TRUE(portal.callerStillConnected(portal.requests()[0]));

    portal.setAnswer(PortalAnswer::opens);
    portal.respond(portal.requests()[0], 0);
    ASSERT_TRUE(eventually([&] { return portal.requests().size() == kLinks; }))
        << portal.requests().size();
    const auto requests = portal.requests();
    for (std::size_t i = 0; i < kLinks; ++i) {
        EXPECT_EQ(requests[i].uri, "nesk://add?url=https://h/" + std::to_string(i) + ".zip");
    }
    EXPECT_TRUE(eventually([&] { return holdersOn(address) == 0; }));
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());
    EXPECT_THAT(log(), testing::HasSubstr("The user chose an application for the link left"));
}

TEST_F(LinksLeftWithTheUser, TheUsersCancelEndsTheHolderAndOpensNoneOfThoseBehind) {
    ASSERT_NO_FATAL_FAILURE(downloadOnOnePort(3));
    ASSERT_EQ(portal.requests().size(), 1u);
    portal.respond(portal.requests()[0], 1);
    EXPECT_TRUE(eventually([&] { return holdersOn(address) == 0; }));
    EXPECT_EQ(portal.requests().size(), 1u);
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());
    EXPECT_TRUE(eventually([&] {
        return log().find(
                   "Link not opened: the user cancelled the desktop portal's chooser; 2 "
                   "link(s) waiting behind it were not opened either") != std::string::npos;
    })) << log();
}

// The session bus goes away under a chooser (the session ends, the bus is restarted): the
// holder ends at once, not at its bound, and says what was not opened.
TEST_F(LinksLeftWithTheUser, TheBusClosingUnderTheHolderEndsItAndSaysWhatWasNotOpened) {
    ASSERT_NO_FATAL_FAILURE(downloadOnOnePort(3));
    ASSERT_EQ(portal.requests().size(), 1u);
    ASSERT_EQ(holdersOn(address), 1u);
    bus.stop();
    EXPECT_TRUE(eventually([&] { return holdersOn(address) == 0; }));
    EXPECT_TRUE(eventually([&] {
        return log().find(
                   "Link not opened: the session bus closed the connection before the "
                   "user chose an application; 2 link(s) waiting behind it were not "
                   "opened either") != std::string::npos;
    })) << log();
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());
}

}  // namespace
}  // namespace nesk::fallback
