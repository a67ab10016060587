// SPDX-License-Identifier: MIT
// D-Bus address lists, the session bus's lookup rule and the bus's name rules.
#include "platform/bus/dbus_address.hpp"

#include "platform/system/xdg_dirs.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <optional>

namespace nesk::platform {
namespace {

constexpr std::size_t kLongestName = 255;

bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}

bool isElement(std::string_view element) {
    if (element.empty() || !isNameStart(element[0])) {
        return false;
    }
    for (char c : element) {
        if (!isNameChar(c)) {
            return false;
        }
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> unescapeAddressValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        if (i + 2 >= value.size()) {
            return std::nullopt;
        }
        const int high = hexDigit(value[i + 1]);
        const int low = hexDigit(value[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<DBusSocketAddress> parseOneAddress(std::string_view entry) {
    constexpr std::string_view kUnix = "unix:";
    if (!entry.starts_with(kUnix)) {
        return std::nullopt;
    }
    entry.remove_prefix(kUnix.size());
    std::optional<DBusSocketAddress> found;
    while (!entry.empty()) {
        const auto comma = entry.find(',');
        const auto pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        const auto key = pair.substr(0, equals);
        if (key != "path" && key != "abstract") {
            continue;  // guid and the like say nothing about where to connect
        }
        auto value = unescapeAddressValue(pair.substr(equals + 1));
        // Two places to connect to is not an address; neither is an empty one.
        if (found || !value || value->empty() || value->find('\0') != std::string::npos) {
            return std::nullopt;
        }
        found = DBusSocketAddress{std::move(*value), key == "abstract"};
    }
    return found;
}

}  // namespace

std::vector<DBusSocketAddress> parseDBusAddresses(std::string_view addresses) {
    std::vector<DBusSocketAddress> parsed;
    while (!addresses.empty()) {
        const auto semicolon = addresses.find(';');
        if (auto address = parseOneAddress(addresses.substr(0, semicolon))) {
            parsed.push_back(std::move(*address));
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        addresses.remove_prefix(semicolon + 1);
    }
    return parsed;
}

SessionBusLocation sessionBusLocation() {
    using enum SessionBusLocation::Source;
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && address[0] != '\0') {
        return {environment, address, parseDBusAddresses(address)};
    }
    const std::filesystem::path runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR")
                                              .value_or("/run/user/" + std::to_string(::getuid()));
    std::string socket = (runtime / "bus").string();
    return {runtimeSocket, socket, {DBusSocketAddress{socket, false}}};
}

std::vector<DBusSocketAddress> sessionBusAddresses() {
    return sessionBusLocation().addresses;
}

bool isValidDBusInterfaceName(std::string_view name) {
    if (name.size() > kLongestName) {
        return false;
    }
    int elements = 0;
    while (true) {
        const auto dot = name.find('.');
        if (!isElement(name.substr(0, dot))) {
            return false;
        }
        ++elements;
        if (dot == std::string_view::npos) {
            return elements >= 2;
        }
        name.remove_prefix(dot + 1);
    }
}

bool isValidDBusMemberName(std::string_view name) {
    return name.size() <= kLongestName && isElement(name);
}

bool isValidDBusObjectPath(std::string_view path) {
    if (path == "/") {
        return true;
    }
    if (path.empty() || path[0] != '/') {
        return false;
    }
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        const auto element = path.substr(0, slash);
        if (element.empty()) {
            return false;
        }
        for (char c : element) {
            if (!isNameChar(c)) {
                return false;
            }
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

}  // namespace nesk::platform
