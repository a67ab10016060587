// SPDX-License-Identifier: MIT
// The holder of a request left with the user: the host's side (starting it, handing it links)
// and the holder's own loop.
#include "platform/desktop/portal_holder.hpp"

#include "platform/desktop/helper_program.hpp"
#include "platform/desktop/open_uri_portal.hpp"
#include "platform/desktop/opener_launcher.hpp"
#include "platform/system/detached_spawn.hpp"
#include "platform/system/exit_status.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace nesk::platform {
namespace {

constexpr int kBusFd = 3;
constexpr int kControlFd = 4;
// The holder answers a link at once, unless it is asking the portal about an earlier one
// (within kPortalLimit): past this the link is taken as handed over, never opened twice.
constexpr int kLongestWaitForTheHolderMs = 3000;
// The host's bus bytes not yet taken are part of one message at most; a link fits a command
// line. Either is sent as one packet.
constexpr std::size_t kLongestPacket = 256 * 1024;
constexpr char kTaken = 'T';

struct RunningHolder {
    pid_t pid = -1;
    UniqueFd control;
    std::string bus;  // the session bus it holds a request on (sessionBusKey)
};

// Which session bus this process would use now: a link waits behind a chooser only on the bus
// that chooser is on.
std::string sessionBusKey() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::string(address != nullptr ? address : "") + '\n' +
           (runtime != nullptr ? runtime : "");
}

// The process's one holder; guarded by the caller's one-at-a-time lock of openURIWithPortal.
std::optional<RunningHolder>& holder() {
    static auto* const running = new std::optional<RunningHolder>;
    return *running;
}

// A holder that has said it is done: reaped (it exits right after) and forgotten.
void forgetHolder() {
    auto& running = holder();
    if (!running) {
        return;
    }
    for (int tries = 0; tries < 100; ++tries) {
        const pid_t done = ::waitpid(running->pid, nullptr, WNOHANG);
        if (done != 0 && !(done < 0 && errno == EINTR)) {
            break;
        }
        ::usleep(10'000);
    }
    running.reset();
}

bool sendPacket(int fd, std::string_view bytes) {
    for (;;) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

std::optional<std::string> receivePacket(int fd, int flags = 0) {
    std::string packet(kLongestPacket, '\0');
    for (;;) {
        const ssize_t got = ::recv(fd, packet.data(), packet.size(), flags);
        if (got > 0) {
            packet.resize(static_cast<std::size_t>(got));
            return packet;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return std::nullopt;  // the other side is gone, or (non-blocking) nothing is there
    }
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready >= 0) {
            return ready > 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

std::string count(std::size_t n) {
    return std::to_string(n);
}

// The holder itself.
class Holder {
  public:
    Holder(DBusConnection bus, std::string uniqueName, std::string handle)
        : bus_(std::move(bus)), name_(std::move(uniqueName)), handle_(std::move(handle)) {}

    int run() {
        leftWithTheUser();
        if (const auto done = onBusMessages()) {  // what the host had read already
            return *done;
        }
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                bound_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                bus_.setDeadline(std::chrono::steady_clock::now() + kPortalLimit);
                closePortalRequest(bus_, handle_);
                return finish("Link not opened: the user did not choose an application within " +
                              count(kPortalRequestHeldFor.count()) +
                              " minutes, so its chooser was closed");
            }
            pollfd watched[2] = {{kBusFd, POLLIN, 0}, {kControlFd, POLLIN, 0}};
            const nfds_t watching = controlOpen_ ? 2 : 1;
            if (::poll(watched, watching, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                return finish("Link not opened: the holder cannot wait for the portal");
            }
            if (controlOpen_ && watched[1].revents != 0) {
                takeLink();
            }
            if (watched[0].revents != 0) {
                if (!bus_.readArrived()) {
                    return finish(
                        "Link not opened: the session bus closed the connection "
                        "before the user chose an application");
                }
                if (const auto done = onBusMessages()) {
                    return *done;
                }
            }
        }
    }

  private:
    // Starts the bound of the request now with the user.
    void leftWithTheUser() {
        bound_ = std::chrono::steady_clock::now() + kPortalRequestHeldFor;
        openerLog().debug("The desktop portal is asking the user how to open a link; " +
                          count(waiting_.size()) + " more wait behind it");
    }

    // A link from the host, or its leaving.
    void takeLink() {
        auto link = receivePacket(kControlFd);
        if (!link) {
            controlOpen_ = false;  // the host has gone; the links it gave are still ours
            return;
        }
        waiting_.push_back(std::move(*link));
        sendPacket(kControlFd, std::string_view(&kTaken, 1));
    }

    // The messages read so far: the Response of our request, or anything else (a name's owner
    // changing, which the sandbox's bus proxy forwards), which changes nothing.
    std::optional<int> onBusMessages() {
        bool broken = false;
        while (const auto message = bus_.nextBuffered(broken)) {
            const auto code = responseCode(*message, handle_);
            if (!code) {
                continue;
            }
            if (*code != 0) {
                const auto outcome = *code == 1 ? PortalOutcome::cancelled : PortalOutcome::failed;
                return finish("Link not opened: " + std::string(portalOutcomeCause(outcome)));
            }
            openerLog().debug("The user chose an application for the link left with them");
            if (const auto done = openWaiting()) {
                return done;
            }
        }
        if (broken) {
            return finish("Link not opened: the session bus sent what is no D-Bus message");
        }
        return std::nullopt;
    }

    // Once the user has chosen: the links behind, in turn, until one is left with the user
    // again (the loop goes on) or none is left (the holder ends).
    std::optional<int> openWaiting() {
        for (;;) {
            while (controlOpen_) {  // the host's links that came meanwhile go last
                auto link = receivePacket(kControlFd, MSG_DONTWAIT);
                if (!link) {
                    controlOpen_ = errno == EAGAIN || errno == EWOULDBLOCK;
                    break;
                }
                waiting_.push_back(std::move(*link));
                sendPacket(kControlFd, std::string_view(&kTaken, 1));
            }
            if (waiting_.empty()) {
                return finish("");
            }
            const std::string link = std::move(waiting_.front());
            waiting_.pop_front();
            bus_.setDeadline(std::chrono::steady_clock::now() + kPortalLimit);
            const PortalOutcome outcome = askOpenURI(bus_, name_, link, handle_);
            if (outcome == PortalOutcome::withTheUser) {
                leftWithTheUser();
                return std::nullopt;
            }
            if (const auto cause = portalOutcomeCause(outcome); !cause.empty()) {
                openerLog().error("Link not opened: " + std::string(cause));
            }
        }
    }

    // Ends: the host learns it at its next link, which it then asks the portal about itself.
    int finish(const std::string& why) {
        ::shutdown(kControlFd, SHUT_RDWR);
        if (!why.empty()) {
            openerLog().error(why + (waiting_.empty()
                                         ? std::string()
                                         : "; " + count(waiting_.size()) +
                                               " link(s) waiting behind it were not opened "
                                               "either (they are in the pending list)"));
        }
        return kExitSuccess;
    }

    DBusConnection bus_;
    std::string name_;
    std::string handle_;
    std::chrono::steady_clock::time_point bound_;
    std::deque<std::string> waiting_;
    bool controlOpen_ = true;
};

}  // namespace

bool startPortalHolder(DBusConnection& bus, std::string_view uniqueName, std::string_view handle) {
    if (holder() || bus.unreadBytes().size() > kLongestPacket) {
        return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // The binary we run as: it needs nothing of the sandbox's runtime, not even a shell.
    pid_t pid = -1;
    if (spawnDetached({helperProgram(), std::string(kPortalHolderFlag), std::string(uniqueName),
                       std::string(handle), std::to_string(bus.nextSerial())},
                      pid, DetachedDescriptors{{bus.descriptor(), theirs.get()}, true}) != 0) {
        return false;
    }
    // What we read of the bus and did not take goes first, marked (a packet may not be empty).
    sendPacket(ours.get(), "B" + bus.unreadBytes());
    holder() = RunningHolder{pid, std::move(ours), sessionBusKey()};
    return true;
}

HolderOffer offerToPortalHolder(std::string_view uri) {
    auto& running = holder();
    if (!running) {
        return HolderOffer::none;
    }
    if (running->bus != sessionBusKey()) {
        running.reset();  // it ends with its own request; its exit is reaped at ours
        return HolderOffer::none;
    }
    if (!sendPacket(running->control.get(), uri)) {
        forgetHolder();
        return HolderOffer::none;
    }
    if (!waitReadable(running->control.get(), kLongestWaitForTheHolderMs)) {
        openerLog().error(
            "The holder of the link left with the user did not answer: this link "
            "is left to it");
        return HolderOffer::taken;
    }
    const auto answer = receivePacket(running->control.get());
    if (answer && *answer == std::string_view(&kTaken, 1)) {
        return HolderOffer::taken;
    }
    forgetHolder();
    return HolderOffer::none;
}

int runPortalHolder(std::span<const std::string_view> args) {
    std::uint32_t nextSerial = 0;
    if (args.size() != 3 ||
        std::from_chars(args[2].data(), args[2].data() + args[2].size(), nextSerial).ec !=
            std::errc()) {
        return kExitUsage;
    }
    // The host's unread bus bytes come first, at once.
    if (!waitReadable(kControlFd, kLongestWaitForTheHolderMs)) {
        return kExitFailure;
    }
    auto unread = receivePacket(kControlFd);
    if (!unread || !unread->starts_with('B')) {
        return kExitFailure;
    }
    unread->erase(0, 1);
    auto bus = DBusConnection::adopt(UniqueFd(kBusFd), std::move(*unread), nextSerial,
                                     std::chrono::steady_clock::now() + kPortalLimit);
    return Holder(std::move(bus), std::string(args[0]), std::string(args[1])).run();
}

}  // namespace nesk::platform
