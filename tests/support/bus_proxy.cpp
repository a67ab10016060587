// SPDX-License-Identifier: MIT
#include "support/bus_proxy.hpp"

#include "platform/system/file_system.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace nesk::test {
namespace {

// Whether something accepts connections at the socket path yet.
bool listening(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

FilteringBusProxy::FilteringBusProxy(const std::string& busAddress, const std::string& appId) {
    if (busAddress.empty() || !platform::findOnPath("xdg-dbus-proxy")) {
        return;
    }
    const std::string path = (dir_.path() / "bus").string();
    // The policy flatpak gives an app that asks for no bus names: the portal and its own id.
    proxy_ = std::make_unique<Child>(
        "xdg-dbus-proxy",
        std::vector<std::string>{busAddress, path, "--filter", "--talk=org.freedesktop.portal.*",
                                 "--own=" + appId, "--own=" + appId + ".*"},
        EnvironmentChanges{}, StandardStreams{}, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listening(path)) {
            address_ = "unix:path=" + path;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FilteringBusProxy::~FilteringBusProxy() = default;

}  // namespace nesk::test
