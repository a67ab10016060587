// The desktop portal's OpenURI: how a link leaves a sandboxed browser, asked of the service
// on the user's session bus.
#pragma once

#include <boost/url/url_view.hpp>

namespace nesk::platform {

// True only when the portal accepted the request. False, within about a second, when there is
// no session bus, no portal running on it, or the portal answers with an error. The portal is
// not started on demand: a portal still starting when the wait ends could open the link after
// the caller has opened it another way.
bool openURIWithPortal(boost::urls::url_view url);

}  // namespace nesk::platform
