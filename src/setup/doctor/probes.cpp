// SPDX-License-Identifier: MIT
// Doctor's probes of a native host, the local server and a bus.
#include "setup/doctor/probes.hpp"

#include "endpoint/safari_web_extension_handler.hpp"
#include "messaging/frame.hpp"
#include "messaging/frame_reader.hpp"
#include "platform/bus/dbus_connection.hpp"
#include "platform/system/piped_child.hpp"
#include "platform/text/json.hpp"

#include <boost/url/parse.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace nesk::setup {

using namespace std::chrono_literals;

namespace {

constexpr auto kHostReplyLimit = 5s;
constexpr double kPingTimeoutSeconds = 1.0;
constexpr auto kPingLimit = 10s;
constexpr auto kBusLimit = 2s;

// Reads the host's output until one whole reply frame is there.
Problem awaitReplyFrame(const platform::PipedChild& host, bool pingWasSent) {
    messaging::FrameReader reader(messaging::kMaxReplyBytes);
    std::optional<std::string> reply;
    const auto deadline = std::chrono::steady_clock::now() + kHostReplyLimit;
    while (!reply) {
        auto chunk = host.readOutput(deadline);
        using enum platform::PipedChild::OutputChunk::Kind;
        if (chunk.kind == timedOut) {
            return "it gave no reply within 5 seconds";
        }
        if (chunk.kind == ended) {
            // A program that ends at once may or may not have taken the ping first: which of
            // the two happened is timing, the fault is the same.
            return pingWasSent ? "it exited without replying"
                               : "it exited without replying (it did not read its input)";
        }
        const bool framed = reader.feed(
            chunk.bytes, [&](std::string frame) { reply = reply ? reply : std::move(frame); });
        if (!framed) {
            return "its reply is not a native-messaging frame";
        }
    }
    if (!platform::readJson(*reply, platform::TopLevel::anyValue)) {
        return "its reply is not JSON";
    }
    return {};
}

boost::urls::url localServerURL() {
    return boost::urls::url(
        *boost::urls::parse_uri(endpoint::SafariWebExtensionHandler::kLocalServerURL));
}

}  // namespace

Problem probeNativeHost(const std::filesystem::path& target, const std::vector<std::string>& args) {
    std::error_code error;
    // Browsers start hosts in the binary's folder.
    auto host = platform::PipedChild::start(target, args, target.parent_path(), error);
    if (!host) {
        return "it cannot be started (" + error.message() + ")";
    }
    const bool sent =
        platform::writeAll(host->input(), messaging::encodeFrame(R"({"action":"ping"})"));
    host->closeInput();
    return awaitReplyFrame(*host, sent);
}

std::string localServerAuthority() {
    return std::string(localServerURL().encoded_authority());
}

std::string localServerPort() {
    return std::string(localServerURL().port());
}

relay::ActionRoute pingRoute() {
    return *relay::routeForAction("ping");
}

std::optional<PingOutcome> pingLocalServer() {
    auto address = localServerURL();
    address.set_path(pingRoute().path);
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<PingOutcome> outcome;
    };
    auto shared = std::make_shared<Shared>();
    platform::HttpRequest request(std::move(address), kPingTimeoutSeconds);
    platform::HttpClient::sharedSession()
        .dataTaskWithRequest(std::move(request),
                             [shared](auto body, auto response, auto error) {
                                 std::lock_guard lock(shared->mutex);
                                 shared->outcome = PingOutcome{std::move(body), std::move(response),
                                                               std::move(error)};
                                 shared->done.notify_all();
                             })
        .resume();
    std::unique_lock lock(shared->mutex);
    shared->done.wait_for(lock, kPingLimit, [&] { return shared->outcome.has_value(); });
    return shared->outcome;
}

Problem probeBus(const std::vector<platform::DBusSocketAddress>& addresses) {
    if (addresses.empty()) {
        return "no unix:path= or unix:abstract= address in it";
    }
    auto bus =
        platform::DBusConnection::open(addresses, std::chrono::steady_clock::now() + kBusLimit);
    if (!bus) {
        return "nothing there accepts a connection and authenticates us in time";
    }
    const auto reply = bus->awaitReply(bus->queueCall(platform::busDriverCall("GetId")));
    if (!reply) {
        return "no answer from the bus in time";
    }
    if (reply->isError) {
        return reply->errorName;
    }
    return {};
}

}  // namespace nesk::setup
