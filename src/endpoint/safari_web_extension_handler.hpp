// SPDX-License-Identifier: MIT
// The principal class: the host hands it every message, one extension context per message.
// Keeps the names of the platform the logic was written for (SafariWebExtensionHandler,
// beginRequestWithExtensionContext): docs/design.md, "Names kept from the platform".
#pragma once

#include "platform/services/extension_context.hpp"
#include "platform/text/json.hpp"
#include "request/request_context.hpp"

#include <memory>
#include <string>

namespace nesk::endpoint {

class SafariWebExtensionHandler : public request::RequestHandler,
                                  public std::enable_shared_from_this<SafariWebExtensionHandler> {
  public:
    // Base of every route: the Nesk application's local server.
    static constexpr const char* kLocalServerURL = "http://127.0.0.1:6543";

    static std::shared_ptr<SafariWebExtensionHandler> init();
    // Tests point the handler at a fixture server, and may give it longer to fall silent; the
    // shipped binary never calls this.
    static std::shared_ptr<SafariWebExtensionHandler> initWithLocalServerURLForTesting(
        std::string localServerURL, double requestTimeoutSeconds = request::kRequestTimeoutSeconds);

    // Answers at once (a malformed message, or a request that cannot be sent), or hands the
    // message to the local server and answers from the request's completion.
    void beginRequestWithExtensionContext(const platform::ExtensionContextPtr& context) const;

    // Records a download the local server could not take; reads none of the handler's fields.
    [[nodiscard]] bool queuePendingDownload(const JsonObject& payload) const;

  private:
    struct Token {};

  public:
    SafariWebExtensionHandler(Token, std::string localServerURL, double requestTimeoutSeconds);
};

}  // namespace nesk::endpoint
