// SPDX-License-Identifier: MIT
// The link route of a sandboxed host through the desktop's real portal (xdg-desktop-portal, its
// GTK backend and permission store) on a bus and an Xvfb display of the test's own, its chooser
// answered with keys as a user would. The host takes itself for a Snap's; the portal sees an
// unconfined caller, which gets the chooser whenever more than one application takes the link.
#include "support/bridge_process.hpp"
#include "support/fake_opener.hpp"
#include "support/portal_holders.hpp"
#include "support/private_namespaces.hpp"
#include "support/real_portal.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nesk::fallback {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr auto kLongWait = std::chrono::seconds(30);

class LinkRouteWithTheRealPortal : public testing::Test {
  protected:
    // Starts the portal with these handlers of nesk: links.
    void startPortal(const std::vector<std::string>& handlers,
                     const std::optional<std::string>& defaultHandler) {
        ASSERT_NO_FATAL_FAILURE(test::startRealPortalOrSkip(portal, handlers, defaultHandler));
    }

    // Downloads on one port of a sandboxed host, all answered "queued"; the host has exited.
    void downloadOnOnePort(const std::vector<std::string>& urls) {
        test::downloadOnOnePortOfASandboxedHost(host, data.path(), portal->address(), urls);
    }
    // The host's stderr, where its holder writes too.
    std::string log() { return host->standardError(); }

    const test::LocalServerDown down;
    const test::TempDir data;
    // xdg-open, and the handler a desktop query names, record here: the route no portal takes.
    test::FakeOpener opener;
    std::optional<test::RealDesktopPortal> portal;
    std::optional<test::BridgeProcess> host;
};

TEST_F(LinkRouteWithTheRealPortal, TheRegisteredHandlerOpensTheLinkOnceAndNoOtherRouteDoes) {
    ASSERT_NO_FATAL_FAILURE(startPortal({"nesk"}, "nesk"));
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(downloadOnOnePort({"https://h/a.zip"}));

    const auto openings = portal->waitForOpenings(1, kLongWait);
    ASSERT_EQ(openings.size(), 1u) << log();
    EXPECT_EQ(openings[0].handler, "nesk");
    EXPECT_EQ(openings[0].link, "nesk://add?url=https://h/a.zip");
    // A Response later than the host's second goes to a holder, which ends on it: either way the
    // portal said it opened the link, and nothing is left holding.
    EXPECT_TRUE(test::eventually([&] { return test::holdersOn(portal->address()) == 0; }));
    EXPECT_EQ(portal->waitForOpenings(2, std::chrono::seconds(2)).size(), 1u);
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());
    EXPECT_FALSE(portal->chooserShown());
    EXPECT_THAT(log(), testing::AnyOf(HasSubstr("Desktop portal opened the link"),
                                      HasSubstr("The user chose an application for the link")));
    EXPECT_THAT(log(), Not(HasSubstr("Link not opened")));
}

TEST_F(LinkRouteWithTheRealPortal, TheUsersEscapeInTheChooserOpensNothingAndEndsTheHolder) {
    ASSERT_NO_FATAL_FAILURE(startPortal({"nesk", "nesk-other"}, std::nullopt));
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(downloadOnOnePort({"https://h/a.zip", "https://h/b.zip"}));
    EXPECT_EQ(test::holdersOn(portal->address()), 1u);

    ASSERT_TRUE(portal->pressInChooser("Escape")) << "no chooser showed";
    EXPECT_TRUE(test::eventually([&] { return test::holdersOn(portal->address()) == 0; }));
    EXPECT_TRUE(portal->waitForOpenings(1, std::chrono::seconds(2)).empty());
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());
    EXPECT_FALSE(portal->chooserShown()) << "a second chooser after the user's no";
    EXPECT_TRUE(test::eventually([&] {
        return log().find(
                   "Link not opened: the user cancelled the desktop portal's chooser; 1 "
                   "link(s) waiting behind it were not opened either") != std::string::npos;
    })) << log();
}

// The portal asks again for the next link until a choice has been made a few times: each link
// behind the first gets its own chooser, held by the same holder.
TEST_F(LinkRouteWithTheRealPortal, TheUsersChoiceOpensEachLinkOnceInTurn) {
    ASSERT_NO_FATAL_FAILURE(startPortal({"nesk", "nesk-other"}, std::nullopt));
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(downloadOnOnePort({"https://h/a.zip", "https://h/b.zip"}));
    EXPECT_EQ(test::holdersOn(portal->address()), 1u);

    ASSERT_TRUE(portal->pressInChooser("Return")) << "no chooser showed";
    ASSERT_EQ(portal->waitForOpenings(1, kLongWait).size(), 1u) << log();
    ASSERT_TRUE(portal->pressInChooser("Return")) << "no chooser for the link behind";
    const auto openings = portal->waitForOpenings(2, kLongWait);
    ASSERT_EQ(openings.size(), 2u) << log();
    EXPECT_EQ(openings[0].link, "nesk://add?url=https://h/a.zip");
    EXPECT_EQ(openings[1].link, "nesk://add?url=https://h/b.zip");
    EXPECT_EQ(openings[0].handler, openings[1].handler);
    EXPECT_THAT(openings[0].handler, testing::AnyOf("nesk", "nesk-other"));
    // The host only takes itself for a Snap's: the portal remembers the choice for a caller
    // outside any sandbox.
    EXPECT_EQ(portal->rememberedChoices(),
              (std::map<std::string, std::string>{{"", openings[0].handler}}));

    EXPECT_TRUE(test::eventually([&] { return test::holdersOn(portal->address()) == 0; }));
    EXPECT_EQ(portal->waitForOpenings(3, std::chrono::seconds(2)).size(), 2u);
    EXPECT_TRUE(opener.waitForRuns(1, std::chrono::seconds(1)).empty());
    EXPECT_THAT(log(), HasSubstr("The user chose an application for the link left with them"));
    EXPECT_THAT(log(), Not(HasSubstr("Link not opened")));
}

}  // namespace
}  // namespace nesk::fallback
