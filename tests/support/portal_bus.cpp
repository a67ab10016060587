// SPDX-License-Identifier: MIT
#include "support/portal_bus.hpp"

#include "platform/desktop/helper_program.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>

namespace nesk::test {
namespace {

// A test process is not the binary: a request left with the user is held by the real one.
[[maybe_unused]] const bool holderIsTheBinary =
    (platform::setHelperProgram(NESK_BRIDGE_BINARY), true);

std::string busConfig(const std::string& socketPath, const std::filesystem::path& serviceDir) {
    const std::string services =
        serviceDir.empty() ? "" : "  <servicedir>" + serviceDir.string() + "</servicedir>\n";
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
           socketPath + R"(</listen>
  <auth>EXTERNAL</auth>
)" + services +
           R"(  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& serviceDir,
                                     const EnvironmentChanges& environment) {
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << busConfig((dir_.path() / "bus").string(), serviceDir);
    try {
        daemon_ = std::make_unique<CapturedChild>(
            "dbus-daemon",
            std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                     "--print-address"},
            environment, "/dev/null", SIGTERM);
    } catch (const std::exception&) {
        return;
    }
    // It prints its address once it listens.
    address_ = daemon_->readLine(std::chrono::seconds(10)).value_or("");
}

PrivateSessionBus::~PrivateSessionBus() = default;

FakePortal::FakePortal(const std::string& busAddress, PortalAnswer answer)
    : answer_(answer), address_(busAddress) {
    if (sd_bus_new(&bus_) < 0) {
        return;
    }
    if (sd_bus_set_address(bus_, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_object(bus_, &slot_, "/org/freedesktop/portal/desktop", &FakePortal::onMessage,
                          this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) {
        return;
    }
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
}

FakePortal::~FakePortal() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
}

std::vector<PortalRequest> FakePortal::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakePortal::respond(const PortalRequest& request, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    responses_.emplace_back(request, code);
}

void FakePortal::serve() {
    while (!stop_) {
        std::vector<std::pair<PortalRequest, std::uint32_t>> responses;
        {
            std::lock_guard lock(mutex_);
            responses.swap(responses_);
        }
        for (const auto& [request, code] : responses) {
            sd_bus_message* signal = nullptr;
            if (sd_bus_message_new_signal(bus_, &signal, request.handle.c_str(),
                                          "org.freedesktop.portal.Request", "Response") >= 0 &&
                sd_bus_message_set_destination(signal, request.sender.c_str()) >= 0 &&
                sd_bus_message_append(signal, "ua{sv}", code, 0) >= 0) {
                sd_bus_send(bus_, signal, nullptr);
            }
            sd_bus_message_unref(signal);
        }
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            return;
        }
        if (processed == 0) {
            sd_bus_wait(bus_, 20'000);  // wakes now and then to see whether to stop
        }
    }
}

namespace {

// /org/freedesktop/portal/desktop/request/SENDER/TOKEN, as the portal names a request.
std::string requestPath(std::string sender, const std::string& token) {
    if (sender.starts_with(":")) {
        sender.erase(0, 1);
    }
    std::replace(sender.begin(), sender.end(), '.', '_');
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" +
           (token.empty() ? "t" : token);
}

// Reads the a{sv} options: their keys, and handle_token's value.
int readOptions(sd_bus_message* message, PortalRequest& request) {
    int r = sd_bus_message_enter_container(message, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(message, "s", &key)) < 0) {
            break;
        }
        request.optionKeys.emplace_back(key);
        const char* token = nullptr;
        if (std::string_view(key) == "handle_token" &&
            sd_bus_message_read(message, "v", "s", &token) >= 0) {
            request.handleToken = token;
        } else if ((r = sd_bus_message_skip(message, "v")) < 0) {
            break;
        }
        r = sd_bus_message_exit_container(message);
    }
    return r;
}

int sendResponse(sd_bus_message* call, const std::string& handle, std::uint32_t code) {
    sd_bus_message* signal = nullptr;
    int r = sd_bus_message_new_signal(sd_bus_message_get_bus(call), &signal, handle.c_str(),
                                      "org.freedesktop.portal.Request", "Response");
    if (r >= 0) {
        r = sd_bus_message_set_destination(signal, sd_bus_message_get_sender(call));
    }
    if (r >= 0) {
        r = sd_bus_message_append(signal, "ua{sv}", code, 0);
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, signal, nullptr);
    }
    sd_bus_message_unref(signal);
    return r;
}

}  // namespace

int FakePortal::onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakePortal*>(userdata);
    // OpenURI's version property, which says the interface is there.
    if (sd_bus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get") > 0) {
        const char* interface = nullptr;
        const char* property = nullptr;
        if (sd_bus_message_read(message, "ss", &interface, &property) < 0 ||
            std::string_view(interface) != "org.freedesktop.portal.OpenURI" ||
            self->answer_ == PortalAnswer::hasNoOpenURI) {
            return sd_bus_reply_method_errorf(
                message, "org.freedesktop.DBus.Error.UnknownInterface", "no such interface");
        }
        return sd_bus_reply_method_return(message, "v", "u", 4u);
    }
    if (sd_bus_message_is_method_call(message, "org.freedesktop.portal.OpenURI", "OpenURI") <= 0 ||
        !sd_bus_message_has_signature(message, "ssa{sv}")) {
        return 0;  // sd-bus answers anything else as unknown
    }
    if (self->answer_ == PortalAnswer::hasNoOpenURI) {
        return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.UnknownMethod",
                                          "No such interface 'org.freedesktop.portal.OpenURI'");
    }
    const char* parentWindow = nullptr;
    const char* uri = nullptr;
    PortalRequest request;
    if (sd_bus_message_read(message, "ss", &parentWindow, &uri) < 0 ||
        readOptions(message, request) < 0) {
        return -EINVAL;
    }
    request.sender = sd_bus_message_get_sender(message);
    request.parentWindow = parentWindow;
    request.uri = uri;
    const PortalAnswer answer = self->answer_;
    if (answer != PortalAnswer::refuses && answer != PortalAnswer::silent) {
        request.handle = answer == PortalAnswer::opensOnItsOwnPath
                             ? "/org/freedesktop/portal/desktop/request/old/1"
                             : requestPath(request.sender, request.handleToken);
    }
    {
        std::lock_guard lock(self->mutex_);
        self->requests_.push_back(request);
    }
    switch (answer) {
        case PortalAnswer::refuses:
            return sd_bus_reply_method_errorf(message, "org.freedesktop.portal.Error.NotAllowed",
                                              "not allowed");
        case PortalAnswer::silent:
            return 1;
        default:
            break;
    }
    int r = sd_bus_reply_method_return(message, "o", request.handle.c_str());
    if (r < 0 || answer == PortalAnswer::asksTheUser) {
        return r;
    }
    const std::uint32_t code = answer == PortalAnswer::cancelled ? 1
                               : answer == PortalAnswer::fails   ? 2
                                                                 : 0;
    return sendResponse(message, request.handle, code);
}

bool FakePortal::callerStillConnected(const PortalRequest& request) const {
    sd_bus* bus = nullptr;
    int hasOwner = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           request.sender.c_str()) >= 0) {
        sd_bus_message_read(reply, "b", &hasOwner);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return hasOwner != 0;
}

}  // namespace nesk::test
