// SPDX-License-Identifier: MIT
// Response handling over whatever the local server (or the failure to reach it) hands back.
// Every request must get exactly one reply, a JSON object that writeJson can encode; a download
// with a usable url at a fallback point is queued, and its link, less its secrets, is opened.
//
// Input: a flags byte, the status code (two bytes, little-endian), a payload length n, n bytes
// of payload JSON (the message; anything but an object counts as {}), then the body.
//   flags bits 0-2: the action (see kActions); bit 3: a transport error; bit 4: a response;
//   bit 5: a body.

#include "endpoint/safari_web_extension_handler.hpp"
#include "fallback/fallback_link.hpp"
#include "fuzz_support.hpp"
#include "platform/services.hpp"
#include "platform/services/main_queue.hpp"
#include "platform/services/work_queue.hpp"
#include "platform/services/workspace.hpp"
#include "relay/local_server_response.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace nesk;

constexpr const char* kActions[] = {"ping",     "download", "sendURL", "grab",
                                    "Download", "batch",    "status",  "download "};

class RecordingContext final : public platform::ExtensionContext {
  public:
    const std::vector<platform::InputItem>& inputItems() const override { return items_; }
    void completeRequestReturningItems(std::vector<platform::ExtensionItem> items) override {
        completions.push_back(std::move(items));
    }
    void openURL(const boost::urls::url& url, std::function<void(bool)> completion) override {
        opened.emplace_back(url.buffer());
        completion(true);
    }

    std::vector<std::vector<platform::ExtensionItem>> completions;
    std::vector<std::string> opened;

  private:
    std::vector<platform::InputItem> items_;
};

// Holds the work until the request is answered, as the host's main thread would.
class HeldQueue final : public platform::MainQueue {
  public:
    void submit(std::function<void()> work) override { held.push_back(std::move(work)); }
    std::vector<std::function<void()>> held;
};

// The fallback's work runs at once, so the reply is there when the call returns.
class InlineWork final : public platform::WorkQueue {
  public:
    void submit(std::function<void()> work) override { work(); }
};

// The host opens every link in this target; the desktop's opener is never started.
class NoWorkspace final : public platform::Workspace {
  public:
    bool openURL(boost::urls::url_view) override { return true; }
};

fuzz::QuietLogSink quietLog;
HeldQueue heldQueue;
InlineWork inlineWork;
NoWorkspace noWorkspace;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static platform::ScopedService<platform::LogSink> log(quietLog);
    static platform::ScopedService<platform::MainQueue> queue(heldQueue);
    static platform::ScopedService<platform::WorkQueue> work(inlineWork);
    static platform::ScopedService<platform::Workspace> workspace(noWorkspace);
    // No usable data home, so no app-group container: queued downloads are not written to disk.
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "relative", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const unsigned flags = data[0];
    const int status = data[1] | (data[2] << 8);
    const std::size_t payloadSize = std::min<std::size_t>(data[3], size - 4);
    const std::string_view payloadText(reinterpret_cast<const char*>(data + 4), payloadSize);
    const std::string_view bodyBytes(reinterpret_cast<const char*>(data + 4 + payloadSize),
                                     size - 4 - payloadSize);

    const std::string action = kActions[flags & 7];
    JsonObject payload;
    if (auto read = platform::readJson(payloadText); read && read->is_object()) {
        payload = std::move(read->get_object());
    }
    payload["action"] = action;

    static const auto handler =
        endpoint::SafariWebExtensionHandler::initWithLocalServerURLForTesting("http://127.0.0.1:9");
    auto context = std::make_shared<RecordingContext>();
    auto request = std::make_shared<const request::RequestContext>(request::RequestContext{
        handler, action, payload, context, std::make_shared<const request::ReplySink>(context)});

    std::optional<platform::TransportError> error;
    if (flags & 8) {
        error = platform::TransportError{"Could not connect to the server."};
    }
    std::optional<platform::HttpResponse> response;
    if (flags & 16) {
        response = platform::HttpResponse{status};
    }
    std::optional<std::string> body;
    if (flags & 32) {
        body = std::string(bodyBytes);
    }

    heldQueue.held.clear();
    relay::handleLocalServerResponse(std::move(body), response, std::move(error), request);

    NESK_FUZZ_CHECK(context->completions.size() == 1);
    const auto& items = context->completions.front();
    NESK_FUZZ_CHECK(items.size() == 1);
    NESK_FUZZ_CHECK(items.front().userInfo.has_value());
    const JsonValue* reply = items.front().userInfo->if_contains(platform::SFExtensionMessageKey);
    NESK_FUZZ_CHECK(reply != nullptr && reply->is_object());
    NESK_FUZZ_CHECK(platform::writeJson(*reply).has_value());

    // A download that reaches a fallback point with a usable url is handed to the Nesk
    // application; nothing else is.
    const bool carriesDownload = action == "download" || action == "sendURL";
    const bool atFallbackPoint = (flags & 8) ? carriesDownload || action == "grab"
                                             : response && status == 503 && carriesDownload;
    const JsonValue* url = payload.if_contains("url");
    const bool handedOver = heldQueue.held.size() == 1;
    NESK_FUZZ_CHECK(heldQueue.held.size() <= 1);
    NESK_FUZZ_CHECK(!handedOver || atFallbackPoint);
    if (atFallbackPoint && url != nullptr && url->is_string()) {
        NESK_FUZZ_CHECK(handedOver);
    }

    auto work = std::move(heldQueue.held);
    heldQueue.held.clear();
    for (auto& item : work) {
        item();
    }
    const auto& object = reply->get_object();
    if (handedOver) {
        NESK_FUZZ_CHECK(object.if_contains("status") && object.at("status") == "queued");
        const JsonValue* link = object.if_contains("schemeURL");
        NESK_FUZZ_CHECK(link != nullptr && link->is_string());
        NESK_FUZZ_CHECK(context->opened.size() == 1);
        // The opener gets the link without its secrets: a deep link less its "cookies" and
        // "referer" items, a built link cut before its "&cookies=" and "&referer=" members.
        const std::string replied(link->get_string());
        const std::string& opened = context->opened.front();
        NESK_FUZZ_CHECK(opened == fallback::deepLinkForOpener(replied) ||
                        (opened.starts_with("nesk://add?url=") && replied.starts_with(opened)));
    } else if (flags & 8) {
        NESK_FUZZ_CHECK(object.if_contains("error") &&
                        object.at("error") == "Nesk app is not running");
    }
    return 0;
}
