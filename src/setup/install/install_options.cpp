// SPDX-License-Identifier: MIT
// Option parsing, scopes and reports shared by install and uninstall.
#include "setup/install/install_options.hpp"

#include "build_settings.hpp"
#include "setup/catalog/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

// Which commands an option means something to, as a set of bits.
constexpr unsigned commandBit(Command command) {
    return 1U << static_cast<unsigned>(command);
}
constexpr unsigned kInstall = commandBit(Command::install);
constexpr unsigned kUninstall = commandBit(Command::uninstall);
constexpr unsigned kDoctor = commandBit(Command::doctor);
constexpr unsigned kManifest = commandBit(Command::manifest);

// One option of the set-up commands: its name, the commands that take it, and what it does to
// the options. A flag takes no value (it is given none); an option with a value may refuse it,
// false with `error` set.
struct OptionRow {
    std::string_view name;
    unsigned commands;
    bool flag;
    bool (*take)(Options& options, std::string value, std::string& error);
};

// The one table of the set-up commands' options.
constexpr OptionRow kOptionTable[] = {
    {"--system", kInstall | kUninstall, true,
     [](Options& options, std::string, std::string&) { return options.system = true; }},
    {"--dry-run", kInstall | kUninstall, true,
     [](Options& options, std::string, std::string&) { return options.dryRun = true; }},
    {"--json", kDoctor, true,
     [](Options& options, std::string, std::string&) { return options.json = true; }},
    {"--browser", kInstall | kUninstall, false,
     [](Options& options, std::string value, std::string&) {
         options.browsers.push_back(std::move(value));
         return true;
     }},
    {"--extension-id", kInstall | kManifest, false,
     [](Options& options, std::string value, std::string&) {
         options.extensionIds.push_back(std::move(value));
         return true;
     }},
    {"--host-path", kInstall | kManifest, false,
     [](Options& options, std::string value, std::string&) {
         options.hostPath = fs::path(value).lexically_normal();
         return true;
     }},
    {"--manifest-dir", kInstall | kUninstall | kDoctor, false,
     [](Options& options, std::string value, std::string& error) {
         if (value.empty()) {
             error = "--manifest-dir needs a folder";
             return false;
         }
         options.manifestDir = value;
         return true;
     }},
    {"--family", kInstall | kUninstall | kDoctor | kManifest, false,
     [](Options& options, std::string value, std::string& error) {
         options.family = familyFromName(value);
         if (!options.family) {
             error = "--family is chromium or firefox, not \"" + value + "\"";
             return false;
         }
         return true;
     }},
};

// The row of `name` when `command` takes it.
const OptionRow* optionFor(Command command, std::string_view name) {
    for (const auto& row : kOptionTable) {
        if (row.name == name) {
            return (row.commands & commandBit(command)) != 0 ? &row : nullptr;
        }
    }
    return nullptr;
}

// The combinations that make no sense on their own, with what to do instead.
Problem inconsistency(const Options& options, Command command) {
    if (options.hostPath && !options.hostPath->is_absolute()) {
        return "--host-path needs an absolute path: browsers start the host by it";
    }
    if (command == Command::manifest) {
        return options.family ? Problem() : Problem("--family chromium|firefox is needed");
    }
    if (options.manifestDir && !options.family) {
        return "--manifest-dir needs --family chromium|firefox: which kind of browser reads it";
    }
    if (options.family && !options.manifestDir) {
        return "--family goes with --manifest-dir DIR";
    }
    return std::nullopt;
}

// One argument as "--name=value" spells it; anything else is a name alone.
struct Argument {
    std::string_view name;
    std::optional<std::string_view> inlineValue;
};

Argument splitArgument(std::string_view arg) {
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
        return {arg.substr(0, equals), arg.substr(equals + 1)};
    }
    return {arg, std::nullopt};
}

// Reads the option at args[i] into `options`, stepping `i` past a value given apart; false,
// with `error` set, for what is not understood.
bool takeOption(std::span<const std::string_view> args, std::size_t& i, Command command,
                Options& options, std::string& error) {
    const Argument argument = splitArgument(args[i]);
    const OptionRow* row = optionFor(command, argument.name);
    if (row == nullptr) {
        error = "unknown option: " + std::string(args[i]);
        return false;
    }
    if (row->flag) {
        if (argument.inlineValue) {
            error = std::string(argument.name) + " takes no value";
            return false;
        }
        return row->take(options, {}, error);
    }
    std::string value;
    if (argument.inlineValue) {
        value = *argument.inlineValue;
    } else if (i + 1 < args.size()) {
        value = args[++i];
    } else {
        error = std::string(argument.name) + " needs a value";
        return false;
    }
    return row->take(options, std::move(value), error);
}

}  // namespace

std::optional<Options> parseCommandOptions(std::span<const std::string_view> args, Command command,
                                           const Printer& err) {
    static constexpr std::string_view kNames[] = {"install", "uninstall", "doctor", "manifest"};
    std::string error;
    auto options = parseOptions(args, command, error);
    if (!options) {
        err(ourCommand(kNames[static_cast<std::size_t>(command)]) + ": " + error);
    }
    return options;
}

// "--name value" and "--name=value" alike. None, with `error` set, for what is not understood.
std::optional<Options> parseOptions(std::span<const std::string_view> args, Command command,
                                    std::string& error) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!takeOption(args, i, command, options, error)) {
            return std::nullopt;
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
                err(ourCommand() + ": \"" + id +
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
        err(ourCommand() + " " + std::string(command) +
            ": no home directory (HOME is unset or not absolute)");
        return std::nullopt;
    }
    return scope;
}

std::optional<std::vector<BrowserChoice>> chooseTargets(
    const Options& options, const std::optional<BrowserEntry>& custom,
    const std::function<bool(const BrowserEntry&)>& found, const Printer& err) {
    std::vector<std::string> unknown;
    std::vector<BrowserChoice> choices;
    if (!custom || !options.browsers.empty()) {
        choices = chooseBrowsers(options.browsers, found, unknown);
    }
    if (!unknown.empty()) {
        reportUnknown(unknown, err);
        return std::nullopt;
    }
    if (custom) {
        choices.push_back({&*custom, true});
    }
    return choices;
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
