// Handing a download over after a failed connection or a busy server: queue, link, reply.
#include "fallback/download_fallback.hpp"

#include "endpoint/deep_link.hpp"
#include "fallback/fallback_link.hpp"
#include "fallback/open_link.hpp"

#include <boost/url/parse.hpp>

namespace nesk::fallback {
namespace {

// Queues the download, schedules the link and sends the queued reply, in that order; declines
// before doing anything when the link is not a valid absolute URL.
enum class Cause { connectionFailed, serverBusy };

bool handOver(const endpoint::RequestContext& request, const std::string& link,
              const JsonObject& payloadToQueue, Cause cause) {
    auto url = boost::urls::parse_uri(link);
    if (!url) {
        return false;
    }
    request.handler->queuePendingDownload(payloadToQueue);
    openLinkOnMainQueue(boost::urls::url(*url), request.context);
    Reply reply{{"status", "queued"}, {"fallback", "scheme"}, {"schemeURL", link}};
    if (cause == Cause::serverBusy) {
        reply["httpStatus"] = 503;
    }
    (*request.reply)(std::move(reply));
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
