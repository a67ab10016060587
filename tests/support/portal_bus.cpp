#include "support/portal_bus.hpp"

#include <cerrno>
#include <fstream>

namespace nesk::test {
namespace {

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

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& serviceDir) {
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << busConfig((dir_.path() / "bus").string(), serviceDir);
    try {
        daemon_ = std::make_unique<ChildProcess>(
            "dbus-daemon",
            std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                     "--print-address"},
            EnvironmentChanges{}, "/dev/null", SIGTERM);
    } catch (const std::exception&) {
        return;
    }
    // It prints its address once it listens.
    address_ = daemon_->readLine(std::chrono::seconds(10)).value_or("");
}

PrivateSessionBus::~PrivateSessionBus() = default;

FakePortal::FakePortal(const std::string& busAddress, PortalAnswer answer) : answer_(answer) {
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

void FakePortal::serve() {
    while (!stop_) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            return;
        }
        if (processed == 0) {
            sd_bus_wait(bus_, 20'000);  // wakes now and then to see whether to stop
        }
    }
}

int FakePortal::onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakePortal*>(userdata);
    if (sd_bus_message_is_method_call(message, "org.freedesktop.portal.OpenURI", "OpenURI") <= 0 ||
        !sd_bus_message_has_signature(message, "ssa{sv}")) {
        return 0;  // sd-bus answers anything else as unknown
    }
    const char* parentWindow = nullptr;
    const char* uri = nullptr;
    PortalRequest request;
    if (sd_bus_message_read(message, "ss", &parentWindow, &uri) < 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
        return -EINVAL;
    }
    request.parentWindow = parentWindow;
    request.uri = uri;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0 || sd_bus_message_skip(message, "v") < 0 ||
            sd_bus_message_exit_container(message) < 0) {
            return -EINVAL;
        }
        request.optionKeys.emplace_back(key);
    }
    {
        std::lock_guard lock(self->mutex_);
        self->requests_.push_back(std::move(request));
    }
    switch (self->answer_) {
        case PortalAnswer::opened:
            return sd_bus_reply_method_return(message, "o",
                                              "/org/freedesktop/portal/desktop/request/1_1/t");
        case PortalAnswer::refused:
            return sd_bus_reply_method_errorf(message, "org.freedesktop.portal.Error.NotAllowed",
                                              "not allowed");
        case PortalAnswer::silent:
            return 1;
    }
    return 1;
}

}  // namespace nesk::test
