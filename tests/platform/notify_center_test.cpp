// SPDX-License-Identifier: MIT
// The change notification on a real private session bus.
#include "platform/services/notify_center.hpp"
#include "build_settings.hpp"
#include "support/bus_proxy.hpp"
#include "support/dbus_session.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace nesk::platform {
namespace {

TEST(NotifyCenter, NotificationNameBecomesSignalName) {
    struct Case {
        const char* name;
        std::optional<DBusSignalName> expected;
    };
    const Case cases[] = {
        {"app.nesk.pendingDownloadsChanged",
         DBusSignalName{"/app/nesk", "app.nesk", "pendingDownloadsChanged"}},
        {"org.example.sub.changed",
         DBusSignalName{"/org/example/sub", "org.example.sub", "changed"}},
        {"nodots", std::nullopt},
        {"one.changed", std::nullopt},  // a one-part interface
        {"app.ne-sk.changed", std::nullopt},
        {"app.nesk.", std::nullopt},
        {"app..nesk.changed", std::nullopt},
        {"app.nesk.1changed", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto signal = dbusSignalForNotification(c.name);
        ASSERT_EQ(signal.has_value(), c.expected.has_value()) << c.name;
        if (signal) {
            EXPECT_EQ(signal->path, c.expected->path);
            EXPECT_EQ(signal->interface, c.expected->interface);
            EXPECT_EQ(signal->member, c.expected->member);
        }
    }
}

TEST(NotifyCenter, PostsOneSignalWithoutArgumentsOnTheSessionBus) {
    test::DbusSession session;
    const auto expected = dbusSignalForNotification(settings::kPendingDownloadsChangedNotification);
    ASSERT_TRUE(expected);
    test::SignalWatcher watcher(session.address(), expected->interface);

    NotifyCenter::systemDefault().postNotification(settings::kPendingDownloadsChangedNotification);
    NotifyCenter::systemDefault().postNotification(settings::kPendingDownloadsChangedNotification);

    const auto& seen = watcher.waitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& signal : seen) {
        EXPECT_EQ(signal.path, expected->path);
        EXPECT_EQ(signal.interface, expected->interface);
        EXPECT_EQ(signal.member, expected->member);
        EXPECT_EQ(signal.signature, "");
    }
}

// A sandboxed host's bus is the Flatpak bus proxy, which renumbers what passes once it has seen
// Hello answered: the bus must confirm the signal through it as it does directly (a confirmation
// missed costs every queued download the full wait).
TEST(NotifyCenter, TheBusConfirmsTheSignalThroughASandboxsBusProxy) {
    test::DbusSession session;
    test::FilteringBusProxy proxy(session.address(), "com.google.Chrome");
    if (proxy.address().empty()) {
        GTEST_SKIP() << "xdg-dbus-proxy is not installed";
    }
    const auto expected = dbusSignalForNotification(settings::kPendingDownloadsChangedNotification);
    ASSERT_TRUE(expected);
    test::SignalWatcher watcher(session.address(), expected->interface);
    test::ScopedEnvVar address("DBUS_SESSION_BUS_ADDRESS", proxy.address());

    for (int post = 0; post < 3; ++post) {
        EXPECT_TRUE(postNotificationOnSessionBus(settings::kPendingDownloadsChangedNotification))
            << "post " << post;
    }
    EXPECT_EQ(watcher.waitFor(3).size(), 3u);
}

// Each of these must simply return: the caller's reply waits for it.
TEST(NotifyCenter, WithoutAWorkingBusNothingFailsOrHangs) {
    test::TempDir temp;
    const std::string name(settings::kPendingDownloadsChangedNotification);
    {
        test::ScopedEnvVar address("DBUS_SESSION_BUS_ADDRESS",
                                   "unix:path=" + (temp.path() / "nothing-here").string());
        NotifyCenter::systemDefault().postNotification(name);
    }
    {
        test::ScopedEnvVar address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        test::ScopedEnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
        NotifyCenter::systemDefault().postNotification(name);
    }
    {
        // A socket that takes connections into its backlog but never answers.
        const std::string path = (temp.path() / "silent").string();
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        test::ScopedEnvVar busAddress("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
        NotifyCenter::systemDefault().postNotification(name);
        ::close(listener);
    }
}

}  // namespace
}  // namespace nesk::platform
