// SPDX-License-Identifier: MIT
// The handler's intake: the message out of the context's first item, checked, then relayed.
// Keeps the names of the platform the logic was written for (SafariWebExtensionHandler,
// SFExtensionMessageKey): docs/design.md, "Names kept from the platform".
#include "endpoint/safari_web_extension_handler.hpp"

#include "build_settings.hpp"
#include "endpoint/bridge_info.hpp"
#include "fallback/pending_download_queue.hpp"
#include "relay/forward_to_local_server.hpp"

namespace nesk::endpoint {
namespace {

// The message under SFExtensionMessageKey of the first input item, of whatever kind.
const JsonValue* rawMessage(const platform::ExtensionContext& context) {
    const auto& items = context.inputItems();
    if (items.empty()) {
        return nullptr;
    }
    const auto* item = std::get_if<platform::ExtensionItem>(&items.front());
    if (item == nullptr || !item->userInfo) {
        return nullptr;
    }
    return item->userInfo->if_contains(platform::SFExtensionMessageKey);
}

std::string describe(const JsonValue* message) {
    if (message == nullptr) {
        return "nil";
    }
    return platform::writeJson(*message).value_or("<unprintable>");
}

}  // namespace

SafariWebExtensionHandler::SafariWebExtensionHandler(Token, std::string localServerURL,
                                                     double requestTimeoutSeconds)
    : RequestHandler(platform::Logger(std::string(settings::kBundleIdentifier), "handler"),
                     std::move(localServerURL), requestTimeoutSeconds) {}

std::shared_ptr<SafariWebExtensionHandler> SafariWebExtensionHandler::init() {
    return std::make_shared<SafariWebExtensionHandler>(Token{}, kLocalServerURL,
                                                       request::kRequestTimeoutSeconds);
}

std::shared_ptr<SafariWebExtensionHandler>
SafariWebExtensionHandler::initWithLocalServerURLForTesting(std::string localServerURL,
                                                            double requestTimeoutSeconds) {
    return std::make_shared<SafariWebExtensionHandler>(Token{}, std::move(localServerURL),
                                                       requestTimeoutSeconds);
}

void SafariWebExtensionHandler::beginRequestWithExtensionContext(
    const platform::ExtensionContextPtr& context) const {
    const JsonValue* message = rawMessage(*context);
    logger.debug("Received message from Safari extension: %s",
                 [message] { return describe(message); });

    const JsonObject* object = message != nullptr ? message->if_object() : nullptr;
    const JsonValue* action = object != nullptr ? object->if_contains("action") : nullptr;
    if (action == nullptr || !action->is_string()) {
        logger.error("Invalid message format received from extension");
        request::sendErrorReply(context, "Invalid message format");
        return;
    }

    auto sink = std::make_shared<const request::ReplySink>(context);
    if (action->get_string() == kBridgeInfoAction) {
        answerBridgeInfo(std::move(sink));
        return;
    }
    relay::forwardToLocalServer(std::string(action->get_string()), *object, context,
                                shared_from_this(), std::move(sink));
}

bool SafariWebExtensionHandler::queuePendingDownload(const JsonObject& payload) const {
    return fallback::queuePendingDownload(payload);
}

}  // namespace nesk::endpoint
