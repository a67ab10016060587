#include "platform/open_uri_portal.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace nesk::platform {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenURIInterface = "org.freedesktop.portal.OpenURI";

// Connecting, authenticating and the call together: the browser kills the host about two
// seconds after it has its reply, and a declined link still has to go to the opener.
constexpr std::chrono::microseconds kLimit = std::chrono::seconds(1);

struct BusCloser {
    // Not the flushing close: a peer that stopped reading must not hold us up.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

struct CallOutcome {
    bool answered = false;
    bool accepted = false;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* outcome = static_cast<CallOutcome*>(userdata);
    outcome->answered = true;
    outcome->accepted = sd_bus_message_is_method_error(reply, nullptr) == 0;
    return 0;
}

std::unique_ptr<sd_bus_message, MessageUnref> openURIRequest(sd_bus* bus, const std::string& uri) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, kPortalService, kPortalPath, kOpenURIInterface,
                                       "OpenURI") < 0) {
        return nullptr;
    }
    std::unique_ptr<sd_bus_message, MessageUnref> message(raw);
    if (sd_bus_message_set_auto_start(raw, 0) < 0 ||
        sd_bus_message_append(raw, "ss", "", uri.c_str()) < 0 ||
        sd_bus_message_open_container(raw, 'a', "{sv}") < 0 ||
        sd_bus_message_close_container(raw) < 0) {
        return nullptr;
    }
    return message;
}

}  // namespace

bool openURIWithPortal(boost::urls::url_view url) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    const std::string uri(url.buffer());

    sd_bus* rawBus = nullptr;
    if (sd_bus_open_user(&rawBus) < 0) {
        return false;
    }
    std::unique_ptr<sd_bus, BusCloser> bus(rawBus);
    auto request = openURIRequest(rawBus, uri);
    if (!request) {
        return false;
    }
    CallOutcome outcome;
    sd_bus_slot* rawSlot = nullptr;
    if (sd_bus_call_async(rawBus, &rawSlot, request.get(), onReply, &outcome,
                          static_cast<std::uint64_t>(kLimit.count())) < 0) {
        return false;
    }
    // Declared after the bus, so released before it: the slot points at `outcome`.
    std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);

    // Our own loop rather than sd_bus_call, which first waits for authentication and Hello on
    // the library's own long timeouts, and only then starts the call's.
    while (!outcome.answered) {
        const int processed = sd_bus_process(rawBus, nullptr);
        if (processed < 0) {
            return false;
        }
        if (processed > 0) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            sd_bus_wait(rawBus, static_cast<std::uint64_t>(left.count())) < 0) {
            return false;
        }
    }
    return outcome.accepted;
}

}  // namespace nesk::platform
