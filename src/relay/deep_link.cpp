#include "relay/deep_link.hpp"

namespace nesk::relay {

bool isDeepLink(std::string_view text) {
    return text.starts_with("nesk://") || text.starts_with("tovrek://");
}

std::optional<std::vector<QueryItem>> deepLinkQueryItems(std::string_view) { return std::nullopt; }

std::optional<std::string> firstQueryValue(const std::vector<QueryItem>&,
                                           std::initializer_list<std::string_view>, NameMatch) {
    return std::nullopt;
}

void unpackOutgoingDeepLink(JsonObject&) {}

std::optional<JsonObject> unpackFallbackDeepLink(std::string_view, const ExtensionMessage&) {
    return std::nullopt;
}

void unpackPendingDeepLink(std::string&, std::optional<std::string>&, std::optional<std::string>&,
                           std::optional<std::string>&, std::optional<std::string>&,
                           std::optional<std::string>&) {}

}  // namespace nesk::relay
