// SPDX-License-Identifier: MIT
// Boost.URL, compiled here from its sources rather than linked from the prebuilt archive, whose
// object carries iostream's static initialiser. Compiled with url_sources/ first on the include
// path (src/CMakeLists.txt).
#include <boost/url/src.hpp>
