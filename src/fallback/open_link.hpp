// SPDX-License-Identifier: MIT
// Handing a link to the Nesk application: the host is asked first, the workspace when the host
// does not open it. Fire and forget: nothing is reported back and nothing is logged.
#pragma once

#include "platform/services/extension_context.hpp"

#include <boost/url/url.hpp>

namespace nesk::fallback {

// Schedules openLink on the main queue and returns at once, from any thread. The work holds
// its own copy of the URL and the context (which may be null) until it has run.
void openLinkOnMainQueue(const boost::urls::url& url, platform::ExtensionContextPtr context);

// Runs on the main queue. Without a context the workspace opens the link; otherwise the host
// is asked, and a refusal sends the link to the workspace from the thread the host answers on.
void openLink(platform::ExtensionContextPtr context, const boost::urls::url& url);

}  // namespace nesk::fallback
