// SPDX-License-Identifier: MIT
// Option parsing, scopes and reports shared by install and uninstall.
#include "setup/install_options.hpp"

#include "build_settings.hpp"

#include <algorithm>
#include <cstdlib>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

bool takes(Command command, std::string_view option) {
    using enum Command;
    if (option == "--system" || option == "--dry-run" || option == "--browser") {
        return command == install || command == uninstall;
    }
    if (option == "--manifest-dir") {
        return command != manifest;
    }
    if (option == "--family") {
        return true;
    }
    if (option == "--extension-id" || option == "--host-path") {
        return command == install || command == manifest;
    }
    return option == "--json" && command == doctor;
}

// The combinations that make no sense on their own, with what to do instead.
std::optional<std::string> inconsistency(const Options& options, Command command) {
    if (options.hostPath && !options.hostPath->is_absolute()) {
        return "--host-path needs an absolute path: browsers start the host by it";
    }
    if (command == Command::manifest) {
        return options.family ? std::nullopt
                              : std::optional<std::string>("--family chromium|firefox is needed");
    }
    if (options.manifestDir && !options.family) {
        return "--manifest-dir needs --family chromium|firefox: which kind of browser reads it";
    }
    if (options.family && !options.manifestDir) {
        return "--family goes with --manifest-dir DIR";
    }
    return std::nullopt;
}

}  // namespace

// "--name value" and "--name=value" alike. None, with `error` set, for what is not understood.
std::optional<Options> parseOptions(std::span<const std::string_view> args, Command command,
                                    std::string& error) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inlineValue;
        if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
            inlineValue = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        if (!takes(command, arg)) {
            error = "unknown option: " + std::string(args[i]);
            return std::nullopt;
        }
        const bool flag = arg == "--system" || arg == "--dry-run" || arg == "--json";
        if (flag && inlineValue) {
            error = std::string(arg) + " takes no value";
            return std::nullopt;
        }
        std::string value;
        if (!flag) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                error = std::string(arg) + " needs a value";
                return std::nullopt;
            }
        }
        if (arg == "--system") {
            options.system = true;
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--browser") {
            options.browsers.push_back(std::move(value));
        } else if (arg == "--extension-id") {
            options.extensionIds.push_back(std::move(value));
        } else if (arg == "--manifest-dir") {
            if (value.empty()) {
                error = "--manifest-dir needs a folder";
                return std::nullopt;
            }
            options.manifestDir = value;
        } else if (arg == "--host-path") {
            options.hostPath = fs::path(value).lexically_normal();
        } else if (arg == "--family") {
            options.family = familyFromName(value);
            if (!options.family) {
                error = "--family is chromium or firefox, not \"" + value + "\"";
                return std::nullopt;
            }
        }
    }
    if (auto problem = inconsistency(options, command)) {
        error = std::move(*problem);
        return std::nullopt;
    }
    return options;
}

namespace {

void addId(std::vector<std::string>& ids, std::string id) {
    if (std::ranges::find(ids, id) == ids.end()) {
        ids.push_back(std::move(id));
    }
}

}  // namespace

bool collectIds(const Options& options, ExtensionIds& ids, const Printer& err) {
    for (auto id : splitIdList(settings::kChromiumExtensionIds)) {
        if (classifyExtensionId(id) == ExtensionIdKind::chromium) {
            addId(ids.chromium, std::move(id));
        } else {
            err("warning: ignoring the built-in Chromium extension id \"" + id + "\"");
        }
    }
    for (auto id : splitIdList(settings::kFirefoxExtensionIds)) {
        if (classifyExtensionId(id) == ExtensionIdKind::firefox) {
            addId(ids.firefox, std::move(id));
        } else {
            err("warning: ignoring the built-in Firefox extension id \"" + id + "\"");
        }
    }
    for (std::string id : options.extensionIds) {
        // People paste the origin as the browser shows it.
        if (auto bare = idOfChromiumOrigin(id)) {
            id = std::string(*bare);
        }
        switch (classifyExtensionId(id)) {
            case ExtensionIdKind::chromium:
                addId(ids.chromium, std::move(id));
                break;
            case ExtensionIdKind::firefox:
                addId(ids.firefox, std::move(id));
                break;
            case ExtensionIdKind::unrecognised:
                err("nesk-bridge: \"" + id +
                    "\" is not an extension id: a Chromium id is 32 letters a-p, a Firefox id "
                    "holds \"@\" or is a GUID in braces");
                return false;
        }
    }
    return true;
}

std::optional<Scope> makeScope(bool system, const Printer& err, std::string_view command) {
    Scope scope;
    scope.system = system;
    if (system) {
        if (const char* destdir = std::getenv("DESTDIR"); destdir != nullptr && destdir[0] != 0) {
            scope.root = fs::absolute(destdir);
        }
        return scope;
    }
    scope.dirs = userDirsFromEnvironment();
    if (!scope.dirs) {
        err("nesk-bridge " + std::string(command) +
            ": no home directory (HOME is unset or not absolute)");
        return std::nullopt;
    }
    return scope;
}

void reportUnknown(const std::vector<std::string>& unknown, const Printer& err) {
    for (const auto& name : unknown) {
        err("unknown browser: " + name);
    }
    err("known: " + knownBrowserNames() + " (and " + browserAliases() + ")");
}

bool leftAlone(const ExistingManifest& existing) {
    return existing.state != ExistingManifest::State::missing &&
           existing.state != ExistingManifest::State::ours;
}

}  // namespace nesk::setup
