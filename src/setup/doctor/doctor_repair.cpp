// SPDX-License-Identifier: MIT
// The install doctor proposes for manifests that name another binary, and their allowed ids.
#include "setup/doctor/doctor_repair.hpp"

#include "build_settings.hpp"
#include "setup/catalog/host_manifest.hpp"
#include "setup/catalog/text.hpp"

#include <algorithm>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

// install allows the ids built into the binary by itself: the command need not name them.
bool builtIn(BrowserFamily family, const std::string& id) {
    // Each family has its own built-in list, so an id built in for Firefox is still named when it
    // comes from a Chromium manifest.
    const auto ids =
        splitIdList(family == BrowserFamily::chromium ? settings::kChromiumExtensionIds
                                                      : settings::kFirefoxExtensionIds);
    return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

// The result points into the manifest and is valid only as long as that is. Null stands both for a
// missing key and for a value that is no array.
const JsonArray* allowedList(BrowserFamily family, const JsonObject& manifest) {
    const auto* list = manifest.if_contains(allowedListKey(family));
    return list && list->is_array() ? &list->as_array() : nullptr;
}

std::optional<std::string> allowedId(BrowserFamily family, std::string_view entry) {
    if (family == BrowserFamily::chromium) {
        if (const auto bare = idOfChromiumOrigin(entry)) {
            return std::string(*bare);
        }
        return std::nullopt;
    }
    if (classifyExtensionId(entry) == ExtensionIdKind::firefox) {
        return std::string(entry);
    }
    return std::nullopt;
}

std::string installArguments(const BrowserEntry& entry) {
    // A browser known only by its folder also needs its family spelled out, for example
    // "--manifest-dir /opt/b/hosts --family firefox". The folder is quoted here because the text
    // ends up in a shell command.
    if (entry.base == Base::absolute) {
        return "--manifest-dir " + shellWord(entry.manifestDir) + " --family " +
               (entry.family == BrowserFamily::chromium ? "chromium" : "firefox");
    }
    return "--browser " + std::string(entry.id);
}

void RepairPlan::add(const BrowserEntry& entry, bool systemWide, const JsonObject& manifest) {
    Repair& repair = systemWide ? system_ : user_;
    // Recorded before the ids are read, so a manifest without a usable list still counts in size()
    // and is still repaired.
    repair.where.push_back(installArguments(entry));
    const auto* list = allowedList(entry.family, manifest);
    if (list == nullptr) {
        return;
    }
    for (const auto& item : *list) {
        if (!item.is_string()) {
            continue;
        }
        // Ids from all manifests of one scope go into one set, so an id that three browsers allow
        // is named once in the command.
        if (auto id = allowedId(entry.family, item.as_string());
            id && !builtIn(entry.family, *id)) {
            repair.ids.insert(std::move(*id));
        }
    }
}

void RepairPlan::report(const std::optional<fs::path>& hostPath, CheckList& checks) const {
    if (user_.empty() && system_.empty()) {
        return;
    }
    // When the path is unknown, the bare command name is used, and the shell has to find it on
    // PATH.
    const fs::path binary = hostPath.value_or(ourCommand());
    std::string hint = "to point every one of them at this binary, run: ";
    if (!user_.empty()) {
        hint += user_.command(binary, false);
    }
    if (!system_.empty()) {
        // With both kinds present the hint reads "BIN install --browser a; and for the system-wide
        // ones: sudo BIN install --system --browser b"; with only system-wide ones, the joining
        // words are left out.
        hint += (user_.empty() ? "" : "; and for the system-wide ones: ") +
                system_.command(binary, true);
    }
    const std::size_t count = user_.where.size() + system_.where.size();
    checks.add("repair", CheckStatus::note, "manifests",
               plural(count, "manifest points", "manifests point") +
                   " at another binary than this one, or at one that moved",
               hint);
}

std::string RepairPlan::Repair::command(const fs::path& binary, bool system) const {
    std::string text = (system ? "sudo " : "") + shellWord(binary.string()) + " install";
    text += system ? " --system" : "";
    // These items are complete arguments, already quoted by installArguments; quoting them again
    // would turn an option and its value into one word.
    for (const auto& item : where) {
        text.append(" ").append(item);
    }
    for (const auto& id : ids) {
        text.append(" --extension-id ").append(shellWord(id));
    }
    // The manifests allowed no id it can carry over, and the build knows none: install would
    // skip every browser without one.
    if (ids.empty() && settings::kChromiumExtensionIds.empty() &&
        settings::kFirefoxExtensionIds.empty()) {
        text += " --extension-id ID";
    }
    return text;
}

}  // namespace nesk::setup
