#include "build_settings.hpp"

#include <cstdio>

int main() {
    std::printf("nesk-bridge %.*s\n", static_cast<int>(nesk::settings::kVersion.size()),
                nesk::settings::kVersion.data());
    return 0;
}
