// SPDX-License-Identifier: MIT
// Handing a download over after a failed connection or a busy server: queue, link, reply.
#include "fallback/download_fallback.hpp"

#include "fallback/fallback_link.hpp"
#include "fallback/open_link.hpp"
#include "fallback/pending_download_queue.hpp"
#include "platform/services.hpp"
#include "platform/services/work_queue.hpp"
#include "request/deep_link.hpp"

#include <boost/url/parse.hpp>

namespace nesk::fallback {
namespace {

enum class FallbackTrigger { connectionFailed, serverBusy };

// Queues the download, schedules the opener's copy of the link and sends the queued reply with
// the whole link, in that order; declines before doing anything when the link is not a valid
// absolute URL. The three steps run on the work queue: queueing waits for the group lock and
// syncs files, and the thread that answers here drives every other request's network.
bool handOver(const request::RequestContext& request, const std::string& link,
              const std::string& openerLink, const JsonObject& payloadToQueue,
              FallbackTrigger trigger) {
    const auto url = boost::urls::parse_uri(link);
    const auto forOpener = boost::urls::parse_uri(openerLink);
    if (!url || !forOpener) {
        return false;
    }
    Reply reply{{"status", "queued"}, {"fallback", "scheme"}, {"schemeURL", link}};
    if (trigger == FallbackTrigger::serverBusy) {
        reply["httpStatus"] = 503;
    }
    platform::service<platform::WorkQueue>().submit(
        [context = request.context, sink = request.reply, payload = payloadToQueue,
         url = boost::urls::url(*forOpener), reply = std::move(reply)] {
            // The reply is "queued" either way: the link opened next carries the download to the
            // application even when no store took it.
            static_cast<void>(queuePendingDownload(payload));
            openLinkOnMainQueue(url, context);
            (*sink)(reply);
        });
    return true;
}

}  // namespace

bool fallbackOnConnectionFailure(const request::RequestContext& request) {
    const auto* member = request.payload.if_contains("url");
    if (member == nullptr || !member->is_string()) {
        return false;
    }
    const std::string url(member->get_string());
    if (request::isDeepLink(url)) {
        // A deep link that splits goes to the application as it is; the queue gets what it
        // carries.
        if (auto unpacked = request::unpackFallbackDeepLink(url, request.payload)) {
            return handOver(request, url, deepLinkForOpener(url), *unpacked,
                            FallbackTrigger::connectionFailed);
        }
    }
    const auto encoded = percentEncodeForQuery(url);
    const std::string& urlMember = encoded ? *encoded : url;
    return handOver(request, buildFallbackLink(urlMember, request.payload),
                    buildFallbackLink(urlMember, request.payload, LinkReader::opener),
                    request.payload, FallbackTrigger::connectionFailed);
}

bool fallbackOnServerBusy(const request::RequestContext& request) {
    const auto* member = request.payload.if_contains("url");
    if (member == nullptr || !member->is_string()) {
        return false;
    }
    const auto encoded = percentEncodeForQuery(member->get_string());
    if (!encoded) {
        return false;
    }
    return handOver(request, buildFallbackLink(*encoded, request.payload),
                    buildFallbackLink(*encoded, request.payload, LinkReader::opener),
                    request.payload, FallbackTrigger::serverBusy);
}

}  // namespace nesk::fallback
