// Option parsing, scopes and reports shared by install and uninstall.
#include "setup/install_options.hpp"

#include <cstdlib>

namespace nesk::setup {
namespace fs = std::filesystem;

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
        const auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) {
                return std::string(*inlineValue);
            }
            if (i + 1 < args.size()) {
                return std::string(args[++i]);
            }
            error = std::string(arg) + " needs a value";
            return std::nullopt;
        };
        if ((arg == "--system" || arg == "--dry-run") && inlineValue) {
            error = std::string(arg) + " takes no value";
            return std::nullopt;
        }
        if (arg == "--system") {
            options.system = true;
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--browser") {
            auto name = value();
            if (!name) {
                return std::nullopt;
            }
            options.browsers.push_back(std::move(*name));
        } else if (arg == "--extension-id" && command == Command::install) {
            auto id = value();
            if (!id) {
                return std::nullopt;
            }
            options.extensionIds.push_back(std::move(*id));
        } else {
            error = "unknown option: " + std::string(args[i]);
            return std::nullopt;
        }
    }
    return options;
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
    err("known: " + knownBrowserNames() + " (and google-chrome, microsoft-edge)");
}

bool leftAlone(const ExistingManifest& existing) {
    return existing.state != ExistingManifest::State::missing &&
           existing.state != ExistingManifest::State::ours;
}

}  // namespace nesk::setup
