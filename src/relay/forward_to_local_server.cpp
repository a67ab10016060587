// SPDX-License-Identifier: MIT
// One message to the local server: its route, its body, and the completion that answers it.
#include "relay/forward_to_local_server.hpp"

#include "platform/net/http_client.hpp"
#include "relay/action_routes.hpp"
#include "relay/local_server_response.hpp"
#include "request/deep_link.hpp"
#include "request/request_context.hpp"

#include <boost/url/parse.hpp>

namespace nesk::relay {

void forwardToLocalServer(std::string action, const ExtensionMessage& message,
                          const platform::ExtensionContextPtr& context, request::HandlerPtr handler,
                          request::ReplySinkPtr reply) {
    const auto route = routeForAction(action);
    if (!route) {
        handler->logger.error("Unknown action requested: %s", action);
        (*reply)(Reply{{"error", "unknown action"}});
        return;
    }

    const std::string urlText = handler->localServerURL + std::string(route->path);
    auto url = boost::urls::parse_uri(urlText);
    if (!url) {
        (*reply)(Reply{{"error", "internal error: invalid route url"}});
        return;
    }

    platform::HttpRequest request{boost::urls::url(*url), handler->requestTimeoutSeconds};
    request.httpMethod = std::string(route->method);

    if (route->method == "POST") {
        request.setValueForHTTPHeaderField("application/json", "Content-Type");
        // Copied member by member: erasing from a copy would move the last member into the gap.
        JsonObject body;
        body.reserve(message.size());
        for (const auto& member : message) {
            if (member.key() != "action") {
                body.emplace(member.key(), member.value());
            }
        }
        request::unpackOutgoingDeepLink(body);
        auto text = platform::writeJson(body);
        if (!text) {
            handler->logger.error("JSON serialization failed for action: %s", action);
            (*reply)(Reply{{"error", "failed to serialize payload"}});
            return;
        }
        request.httpBody = std::move(*text);
    }

    auto requestContext = std::make_shared<const request::RequestContext>(request::RequestContext{
        std::move(handler), std::move(action), message, context, std::move(reply)});
    platform::HttpClient::sharedSession()
        .dataTaskWithRequest(std::move(request),
                             [requestContext](std::optional<std::string> body,
                                              std::optional<platform::HttpResponse> response,
                                              std::optional<platform::TransportError> error) {
                                 handleLocalServerResponse(std::move(body), response,
                                                           std::move(error), requestContext);
                             })
        .resume();
}

}  // namespace nesk::relay
