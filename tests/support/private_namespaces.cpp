// SPDX-License-Identifier: MIT
#include "support/private_namespaces.hpp"
#include "support/local_server.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace nesk::test {

bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    // A new network's loopback starts down, and 127.0.0.1 is then unreachable, not refused.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!up) {
        throw std::runtime_error("a private network was made but its loopback stays down");
    }
    return true;
}

bool enterPrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Without this, mounts under a shared parent would still propagate to the machine. In a
    // chroot whose root is no mount point (a distribution's build root) "/" cannot be made
    // private: no mount is safe then, and the caller skips what needs one.
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TmpfsMount::TmpfsMount(std::filesystem::path directory, std::size_t bytes)
    : directory_(std::move(directory)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ =
        ::mount("tmpfs", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
    if (mounted_) {
        ::umount2(directory_.c_str(), MNT_DETACH);
    }
}

ReadOnlyBind::ReadOnlyBind(std::filesystem::path directory) : directory_(std::move(directory)) {
    // A bind mount takes its read-only flag only when remounted.
    if (::mount(directory_.c_str(), directory_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return;
    }
    mounted_ = true;
    if (::mount(nullptr, directory_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
        0) {
        ::umount2(directory_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
}

ReadOnlyBind::~ReadOnlyBind() {
    if (mounted_) {
        ::umount2(directory_.c_str(), MNT_DETACH);
    }
}

int listenOnLoopback(std::uint16_t port, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(fd, 512) == 0) {
            return fd;
        }
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

LocalServerDown::LocalServerDown() {
    if (enterPrivateNetwork()) {
        return;
    }
    listenFd_ = listenOnLoopback(kLocalServerPort, std::chrono::seconds(60));
    if (listenFd_ < 0) {
        throw std::runtime_error("the local server's port " + kLocalServerAuthority +
                                 " stays taken");
    }
    refuser_ = std::thread([this] {
        pollfd waiting{listenFd_, POLLIN, 0};
        while (!stopping_) {
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                linger hard{1, 0};  // close with RST: the connection fails as if refused
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
                ::close(fd);
            }
        }
    });
}

LocalServerDown::~LocalServerDown() {
    stopping_ = true;
    if (refuser_.joinable()) {
        refuser_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

std::string LocalServerDown::how() const {
    return listenFd_ < 0 ? "private network" : "shared loopback, port held";
}

bool withOnlyTheUsersBusInRun(const std::filesystem::path& busSocket,
                              const std::function<void()>& body) {
    bool mounted = false;
    std::thread([&] {
        if (!enterPrivateMounts()) {
            return;
        }
        const TmpfsMount run("/run", 1024 * 1024);
        if (!run.mounted()) {
            return;
        }
        mounted = true;
        const auto usersBus =
            std::filesystem::path("/run/user") / std::to_string(::getuid()) / "bus";
        std::filesystem::create_directories(usersBus.parent_path());
        std::filesystem::create_symlink(busSocket, usersBus);
        body();
    }).join();
    return mounted;
}

}  // namespace nesk::test
