#include "fallback/download_fallback.hpp"

namespace nesk::fallback {

bool fallbackOnConnectionFailure(const relay::RequestContext&) {
    return false;
}

bool fallbackOnServerBusy(const relay::RequestContext&) {
    return false;
}

}  // namespace nesk::fallback
