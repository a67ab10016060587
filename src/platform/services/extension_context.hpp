// SPDX-License-Identifier: MIT
// What the logic needs of the request's context (the native-messaging side that carries the
// message in and the reply out): the request's input items, completing the request with reply
// items, and asking it to open a link.
// Keeps the names of the platform the logic was written for (ExtensionContext, inputItems,
// completeRequestReturningItems, SFExtensionMessageKey, openURL): docs/design.md,
// "Names kept from the platform".
#pragma once

#include "platform/text/json.hpp"

#include <boost/url/url.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace nesk::platform {

// The key under which an item's userInfo holds the message (and a reply item the reply).
inline constexpr std::string_view SFExtensionMessageKey = "message";

struct ExtensionItem {
    std::optional<JsonObject> userInfo;
};

// Anything else a host may put among the input items; the logic never reads one.
struct ForeignItem {};

using InputItem = std::variant<ExtensionItem, ForeignItem>;

class ExtensionContext {
  public:
    virtual ~ExtensionContext() = default;

    virtual const std::vector<InputItem>& inputItems() const = 0;
    // Called once per request, from any thread; nothing comes back.
    virtual void completeRequestReturningItems(std::vector<ExtensionItem> items) = 0;
    // Asks the host to open an absolute URL; the completion gets true when the host opened it.
    virtual void openURL(const boost::urls::url& url,
                         std::function<void(bool)> completionHandler) = 0;
};

using ExtensionContextPtr = std::shared_ptr<ExtensionContext>;

}  // namespace nesk::platform
