// The workspace service: opens a URL with the application registered for its scheme.
#pragma once

#include <boost/url/url_view.hpp>

namespace nesk::platform {

class Workspace {
  public:
    virtual ~Workspace() = default;
    // Starts the opener and returns; true when it could be started.
    virtual bool openURL(boost::urls::url_view url) = 0;

    static Workspace& systemDefault();
};

}  // namespace nesk::platform
