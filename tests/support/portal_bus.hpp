// SPDX-License-Identifier: MIT
// A dbus-daemon of the tests' own, and a fake desktop portal served on it.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nesk::test {

// A dbus-daemon of our own for the object's life. It starts services on demand only from the
// .service files in `serviceDir`, when one is given, with `environment` changed in theirs.
class PrivateSessionBus {
  public:
    explicit PrivateSessionBus(const std::filesystem::path& serviceDir = {},
                               const EnvironmentChanges& environment = {});
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon could not be started.
    const std::string& address() const { return address_; }
    // Ends the daemon, as a session that ends does: every connection to it closes.
    void stop() { daemon_.reset(); }

  private:
    TempDir dir_;
    std::unique_ptr<CapturedChild> daemon_;
    std::string address_;
};

// How the fake portal answers OpenURI. Accepting returns the request's handle; the Response
// signal (0 opened, 1 cancelled by the user, 2 failed) follows on that handle, sent to the
// caller only, as the real portal does.
enum class PortalAnswer {
    opens,              // accepts, then Response 0
    cancelled,          // accepts, then Response 1
    fails,              // accepts, then Response 2
    asksTheUser,        // accepts and says nothing more: a chooser waiting for the user
    opensOnItsOwnPath,  // as a portal older than handle_token: a handle of its own, Response 0
    refuses,            // an error answer
    silent,             // no answer at all
    hasNoOpenURI,       // the portal without a backend for OpenURI: the interface is not there
};

struct PortalRequest {
    std::string sender;
    std::string parentWindow;
    std::string uri;
    std::vector<std::string> optionKeys;
    std::string handleToken;  // the handle_token option; empty without one
    std::string handle;       // the request path it answered with; empty when it did not
};

// The desktop portal's OpenURI on a bus, served from a thread of its own, answering every call
// the same way and recording what it was asked.
class FakePortal {
  public:
    FakePortal(const std::string& busAddress, PortalAnswer answer);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // True once it owns the portal's name and serves its object.
    bool ready() const { return ready_; }
    // How later calls are answered.
    void setAnswer(PortalAnswer answer) { answer_ = answer; }
    // The user's answer to a request left with them: its Response, sent to its caller.
    void respond(const PortalRequest& request, std::uint32_t code);
    std::vector<PortalRequest> requests() const;
    // Whether the caller of a request that was left with the user is still on the bus: the real
    // portal closes such a request, and its chooser, when the caller leaves.
    bool callerStillConnected(const PortalRequest& request) const;

  private:
    static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error* error);
    void serve();

    std::atomic<PortalAnswer> answer_;
    std::vector<std::pair<PortalRequest, std::uint32_t>> responses_;  // to send, under mutex_
    std::string address_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<PortalRequest> requests_;
    std::thread thread_;
};

}  // namespace nesk::test
