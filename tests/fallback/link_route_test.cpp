// SPDX-License-Identifier: MIT
// The route a link takes: the real extension context, portal double and fake opener. Outside an
// application sandbox xdg-open opens it; inside, the desktop portal, and xdg-open only when the
// portal could not take it or declined it, never after the portal left it with the user.
#include "fallback/open_link.hpp"
#include "host/native_messaging_context.hpp"
#include "platform/services.hpp"
#include "platform/services/workspace.hpp"
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/portal_bus.hpp"
#include "support/private_namespaces.hpp"
#include "support/recording.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/url/url.hpp>

#include <memory>
#include <optional>
#include <string>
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

TEST(LinkRoute, ThePortalOnlyInsideASandboxAndXdgOpenOnlyWhereThePortalDidNotTakeTheLink) {
    const Case cases[] = {
        {"outside a sandbox xdg-open, even with a portal", false, PortalAnswer::opens, 0, 1, {}},
        {"portal opens", true, PortalAnswer::opens, 1, 0, {}},
        {"portal leaves it with the user", true, PortalAnswer::asksTheUser, 1, 0, {}},
        {"user cancels the chooser",
         true,
         PortalAnswer::cancelled,
         1,
         1,
         {"Desktop portal did not open the link"}},
        {"portal fails", true, PortalAnswer::fails, 1, 1, {"Desktop portal did not open the link"}},
        {"portal refuses the call", true, PortalAnswer::refuses, 1, 1, {}},
        {"portal never answers the call", true, PortalAnswer::silent, 1, 1, {}},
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

}  // namespace
}  // namespace nesk::fallback
