// SPDX-License-Identifier: MIT
// Handing a download over after a failed connection or a busy server: queue, link, reply.
#include "fallback/download_fallback.hpp"

#include "fallback/append_batch.hpp"
#include "fallback/fallback_link.hpp"
#include "fallback/open_link.hpp"
#include "fallback/pending_download_queue.hpp"
#include "request/deep_link.hpp"

#include <boost/url/parse.hpp>

namespace nesk::fallback {
namespace {

enum class FallbackTrigger { connectionFailed, serverBusy };

// Stores the download, sends the queued reply with the whole link, then has the opener's copy
// of the link opened, in that order; declines before doing anything when the link is not a
// valid absolute URL. Storing runs on the work queue (it waits for the group lock and syncs
// files, and the thread that answers here drives every other request's network); the opening
// comes after the reply, on the main queue.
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
    storeThenReply({.payload = payloadToQueue,
                    .reply = [sink = request.reply, reply = std::move(reply)] { (*sink)(reply); },
                    .openLink = [context = request.context,
                                 url = boost::urls::url(*forOpener)] { openLink(context, url); }});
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
