// SPDX-License-Identifier: MIT
// Starting a desktop entry's application with a URL, as freedesktop.org's desktop-entry rules say:
// D-Bus activation (org.freedesktop.Application.Open) for a DBusActivatable entry, which also
// keeps the URL off every command line; otherwise its Exec line, run detached. Either way the
// caller learns whether the application was started, and why not.
#pragma once

#include "platform/desktop/desktop_entry.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace nesk::platform {

// An application activated on the bus may take a few seconds to start and take its name.
inline constexpr std::chrono::seconds kActivationLimit{10};

struct LaunchResult {
    bool launched = false;
    std::string route;    // "D-Bus activation" or "Exec"
    std::string failure;  // why it was not, for the log; empty when launched
};

LaunchResult launchDesktopEntry(const DesktopEntry& entry, std::string_view url);

// The binary's hidden mode that starts the rest of its arguments as a program detached (its
// own session, null streams, none of our descriptors) and exits at once: 0 when it started,
// else the errno of the failure. The application is then no child of the host.
inline constexpr std::string_view kDetachedLaunchFlag = "--launch-detached";
[[nodiscard]] int runDetachedLaunch(std::span<const std::string_view> args);

}  // namespace nesk::platform
