// SPDX-License-Identifier: MIT
// The server's answer, its 503 and a failed connection, each turned into the one reply.
#include "relay/local_server_response.hpp"

#include "fallback/download_fallback.hpp"

namespace nesk::relay {
namespace {

constexpr int kServiceUnavailable = 503;

Reply notRunningReply() {
    return Reply{{"error", "Nesk app is not running"},
                 {"hint", "Please launch the Nesk application to enable browser downloads."}};
}

Reply busyReply() {
    return Reply{
        {"error", "Server temporarily unavailable (503)"},
        {"hint",
         "Local server or helper service is temporarily busy. Please wait a moment and try again."},
        {"httpStatus", kServiceUnavailable}};
}

// An error status with nothing to say about it is still an error: never a success the
// extension would act on by dropping the browser's own download.
std::optional<Reply> emptyErrorReply(const std::optional<platform::HttpResponse>& response) {
    if (!response || response->statusCode < 400 || response->statusCode > 599) {
        return std::nullopt;
    }
    return Reply{{"error", "Local server answered HTTP " + std::to_string(response->statusCode) +
                               " with an empty body"},
                 {"httpStatus", response->statusCode}};
}

std::optional<JsonObject> readObject(const std::optional<std::string>& body) {
    if (!body) {
        return std::nullopt;
    }
    auto value = platform::readJson(*body);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return std::move(value->get_object());
}

}  // namespace

void handleLocalServerResponse(std::optional<std::string> body,
                               std::optional<platform::HttpResponse> response,
                               std::optional<platform::TransportError> error,
                               const request::RequestContextPtr& requestContext) {
    const request::RequestContext& request = *requestContext;
    const auto& logger = request.handler->logger;
    const auto& reply = *request.reply;

    // The server had the whole request and answered, only not usably: it may have acted on it,
    // so a download is not taken elsewhere as well, and the app is not "not running".
    if (error && error->failure == platform::TransportFailure::unusableResponse) {
        logger.error("LocalServer sent an unusable response: %s", error->localizedDescription);
        reply(Reply{{"error", "invalid response from local server"}});
        return;
    }
    if (error) {
        logger.error("LocalServer communication failed: %s", error->localizedDescription);
        const bool carriesDownload =
            request.action == "download" || request.action == "sendURL" || request.action == "grab";
        if (carriesDownload && fallback::fallbackOnConnectionFailure(request)) {
            return;
        }
        reply(notRunningReply());
        return;
    }

    if (response && response->statusCode == kServiceUnavailable) {
        logger.error("LocalServer returned HTTP 503 Service Unavailable for action: %s",
                     request.action);
        const bool carriesDownload = request.action == "download" || request.action == "sendURL";
        if (carriesDownload && fallback::fallbackOnServerBusy(request)) {
            return;
        }
        if (auto object = readObject(body)) {
            (*object)["httpStatus"] = kServiceUnavailable;
            reply(std::move(*object));
            return;
        }
        reply(busyReply());
        return;
    }

    if (!body || body->empty()) {
        if (auto failed = emptyErrorReply(response)) {
            reply(std::move(*failed));
            return;
        }
        reply(Reply{{"status", "success"}});
        return;
    }
    auto value = platform::readJson(*body);
    if (!value) {
        logger.error("Failed to parse local server response JSON");
        reply(Reply{{"error", "invalid json response"}});
        return;
    }
    if (value->is_object()) {
        reply(std::move(value->get_object()));
        return;
    }
    reply(Reply{{"error", "invalid response from local server"}});
}

}  // namespace nesk::relay
