// Handing a download over after a failed connection or a busy server: queue, link, reply.
#include "fallback/download_fallback.hpp"

#include "endpoint/deep_link.hpp"
#include "fallback/fallback_link.hpp"
#include "fallback/open_link.hpp"
#include "platform/services.hpp"
#include "platform/work_queue.hpp"

#include <boost/url/parse.hpp>

namespace nesk::fallback {
namespace {

enum class Cause { connectionFailed, serverBusy };

// Queues the download, schedules the link and sends the queued reply, in that order; declines
// before doing anything when the link is not a valid absolute URL. The three steps run on the
// work queue: queueing waits for the group lock and syncs files, and the thread that answers
// here drives every other request's network.
bool handOver(const endpoint::RequestContext& request, const std::string& link,
              const JsonObject& payloadToQueue, Cause cause) {
    auto url = boost::urls::parse_uri(link);
    if (!url) {
        return false;
    }
    Reply reply{{"status", "queued"}, {"fallback", "scheme"}, {"schemeURL", link}};
    if (cause == Cause::serverBusy) {
        reply["httpStatus"] = 503;
    }
    platform::service<platform::WorkQueue>().submit(
        [handler = request.handler, context = request.context, sink = request.reply,
         payload = payloadToQueue, url = boost::urls::url(*url), reply = std::move(reply)] {
            handler->queuePendingDownload(payload);
            openLinkOnMainQueue(url, context);
            (*sink)(reply);
        });
    return true;
}

}  // namespace

bool fallbackOnConnectionFailure(const endpoint::RequestContext& request) {
    const auto* member = request.payload.if_contains("url");
    if (member == nullptr || !member->is_string()) {
        return false;
    }
    const std::string url(member->get_string());
    if (endpoint::isDeepLink(url)) {
        // A deep link that splits goes to the application as it is; the queue gets what it
        // carries.
        if (auto unpacked = endpoint::unpackFallbackDeepLink(url, request.payload)) {
            return handOver(request, url, *unpacked, Cause::connectionFailed);
        }
    }
    const auto encoded = percentEncodeForQuery(url);
    const std::string link = buildFallbackLink(encoded ? *encoded : url, request.payload);
    return handOver(request, link, request.payload, Cause::connectionFailed);
}

bool fallbackOnServerBusy(const endpoint::RequestContext& request) {
    const auto* member = request.payload.if_contains("url");
    if (member == nullptr || !member->is_string()) {
        return false;
    }
    const auto encoded = percentEncodeForQuery(member->get_string());
    if (!encoded) {
        return false;
    }
    return handOver(request, buildFallbackLink(*encoded, request.payload), request.payload,
                    Cause::serverBusy);
}

}  // namespace nesk::fallback
