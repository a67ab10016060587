// SPDX-License-Identifier: MIT
// The D-Bus client against real dbus-daemons: addresses, the session bus's lookup rule, calls,
// replies and the bus's name rules.
#include "platform/bus/dbus_connection.hpp"

#include "build_settings.hpp"
#include "platform/services/notify_center.hpp"
#include "support/child_process.hpp"
#include "support/dbus_session.hpp"
#include "support/portal_bus.hpp"
#include "support/private_namespaces.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nesk::platform {
namespace {

using namespace std::chrono_literals;

DBusConnection::Deadline soon() {
    return std::chrono::steady_clock::now() + 5s;
}

DBusMethodCall busCall(std::string member) {
    DBusMethodCall call;
    call.destination = "org.freedesktop.DBus";
    call.path = "/org/freedesktop/DBus";
    call.interface = "org.freedesktop.DBus";
    call.member = std::move(member);
    return call;
}

// A dbus-daemon listening on an abstract socket, which the shared test bus does not do.
class AbstractBus {
  public:
    AbstractBus() {
        name_ = "nesk-test-" + std::to_string(getpid());
        const auto config = dir_.path() / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:abstract=" << name_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                 "<allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        try {
            daemon_ = std::make_unique<test::CapturedChild>(
                "dbus-daemon",
                std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                         "--print-address"},
                test::EnvironmentChanges{}, "/dev/null", SIGTERM);
        } catch (const std::exception&) {
            return;
        }
        // Listening once it has printed its address.
        printed_ = daemon_->readLine(std::chrono::seconds(10)).value_or("");
    }
    const std::string& name() const { return name_; }
    bool up() const { return printed_.starts_with("unix:abstract="); }

  private:
    test::TempDir dir_;
    std::string name_;
    std::unique_ptr<test::CapturedChild> daemon_;
    std::string printed_;
};

TEST(DBusAddresses, ParseTheUnixEntriesInOrder) {
    struct Case {
        const char* list;
        std::vector<DBusSocketAddress> expected;
    };
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", {{"/run/user/1000/bus", false}}},
        {"unix:abstract=/tmp/dbus-x,guid=0123abcd", {{"/tmp/dbus-x", true}}},
        {"unix:guid=0123abcd,path=/a%20b%2c", {{"/a b,", false}}},
        {"tcp:host=localhost,port=1;unix:path=/first;;unix:abstract=second;unix:path=/third",
         {{"/first", false}, {"second", true}, {"/third", false}}},
        // Entries that say nowhere, or two places, or do not parse, are left out.
        {"unix:path=/a,abstract=b;unix:tmpdir=/tmp;unix:path=;unix:path=/x%2;unix:path;"
         "unix:path=/x%zz;unixexec:path=/bin/sh;no-such-transport:;unix:path=/kept",
         {{"/kept", false}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDBusAddresses(c.list), c.expected) << c.list;
    }
}

TEST(DBusAddresses, SessionBusFallsBackToTheRuntimeDirectory) {
    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> runtime;
        std::vector<DBusSocketAddress> expected;
    };
    const std::string usersBus = "/run/user/" + std::to_string(::getuid()) + "/bus";
    const Case cases[] = {
        {"unix:path=/set", "/run/user/7", {{"/set", false}}},
        {std::nullopt, "/run/user/7", {{"/run/user/7/bus", false}}},
        {"", "/run/user/7", {{"/run/user/7/bus", false}}},
        {std::nullopt, "relative/dir", {{usersBus, false}}},
        {std::nullopt, std::nullopt, {{usersBus, false}}},
    };
    for (const auto& c : cases) {
        test::ScopedEnvVar address("DBUS_SESSION_BUS_ADDRESS", c.address);
        test::ScopedEnvVar runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(sessionBusAddresses(), c.expected)
            << c.address.value_or("(unset)") << " " << c.runtime.value_or("(unset)");
    }
}

// With DBUS_SESSION_BUS_ADDRESS unset and no usable XDG_RUNTIME_DIR, the change signal still
// reaches the user's bus at /run/user/<uid>/bus. /run is a tmpfs of this test's own there.
TEST(DBusAddresses, WithoutARuntimeDirectoryTheSignalReachesTheUsersBus) {
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    const auto daemon = parseDBusAddresses(bus.address());
    ASSERT_EQ(daemon.size(), 1u);
    const auto signal = dbusSignalForNotification(settings::kPendingDownloadsChangedNotification);
    ASSERT_TRUE(signal);
    test::SignalWatcher watcher(bus.address(), signal->interface);

    const std::optional<std::string> runtimes[] = {std::nullopt, "relative/run"};
    const bool mounted = test::withOnlyTheUsersBusInRun(daemon.front().name, [&] {
        test::ScopedEnvVar address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        for (const auto& runtimeDir : runtimes) {
            test::ScopedEnvVar runtime("XDG_RUNTIME_DIR", runtimeDir);
            NotifyCenter::systemDefault().postNotification(
                settings::kPendingDownloadsChangedNotification);
        }
    });
    if (!mounted) {
        GTEST_SKIP() << "a private /run is needed, and mounting is not permitted here";
    }
    const auto& seen = watcher.waitFor(std::size(runtimes));
    ASSERT_EQ(seen.size(), std::size(runtimes));
    EXPECT_EQ(seen.front().member, signal->member);
}

// The bus's answers, both kinds, through an address list whose first entries lead nowhere.
TEST(DBusConnection, TriesAddressesInOrderAndTellsReturnsFromErrors) {
    test::TempDir dir;
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto addresses = parseDBusAddresses("unix:path=" + (dir.path() / "none").string() +
                                        ";unix:abstract=nesk-no-such-bus;" + bus.address());
    ASSERT_EQ(addresses.size(), 3u);

    auto connection = DBusConnection::open(addresses, soon());
    ASSERT_TRUE(connection);
    const auto id = connection->awaitReply(connection->queueCall(busCall("GetId")));
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->isError);
    const auto unknown = connection->awaitReply(connection->queueCall(busCall("NoSuchMethod")));
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->isError);
    EXPECT_EQ(unknown->errorName, "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST(DBusConnection, ConnectsToAnAbstractSocket) {
    AbstractBus bus;
    ASSERT_TRUE(bus.up());
    auto connection = DBusConnection::open({{bus.name(), true}}, soon());
    ASSERT_TRUE(connection);
    const auto id = connection->awaitReply(connection->queueCall(busCall("GetId")));
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->isError);
}

TEST(DBusNames, FollowTheBusRules) {
    EXPECT_TRUE(isValidDBusInterfaceName("a.b"));
    EXPECT_TRUE(isValidDBusInterfaceName("_a.b_1.C"));
    for (const char* name : {"a", "a.", ".a", "a..b", "a.1b", "a-b.c", "a.b\xc3\xa9"}) {
        EXPECT_FALSE(isValidDBusInterfaceName(name)) << name;
    }
    EXPECT_FALSE(isValidDBusInterfaceName("a." + std::string(254, 'b')));
    EXPECT_TRUE(isValidDBusMemberName("Changed_1"));
    for (const char* name : {"", "1a", "a.b", "a-b"}) {
        EXPECT_FALSE(isValidDBusMemberName(name)) << name;
    }
    for (const char* path : {"/", "/a", "/a/1_b"}) {
        EXPECT_TRUE(isValidDBusObjectPath(path)) << path;
    }
    for (const char* path : {"", "a", "/a/", "//a", "/a//b", "/a.b"}) {
        EXPECT_FALSE(isValidDBusObjectPath(path)) << path;
    }
}

}  // namespace
}  // namespace nesk::platform
