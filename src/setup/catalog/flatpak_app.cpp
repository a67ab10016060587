// SPDX-License-Identifier: MIT
// Flatpak key files (metadata and overrides) read for the few permissions our routes depend on.
#include "setup/catalog/flatpak_app.hpp"

#include "build_settings.hpp"
#include "platform/services/app_group_container.hpp"
#include "platform/system/file_store.hpp"
#include "platform/system/xdg_dirs.hpp"
#include "platform/text/key_file.hpp"
#include "setup/catalog/text.hpp"

#include <elf.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

// A ";"-list where a later "!name" takes back an earlier "name" (and the other way round);
// each name keeps what follows its ":" (":ro", ":rw", ":create").
void mergeList(std::string_view list, std::map<std::string, std::string>& into) {
    while (!list.empty()) {
        const auto end = list.find(';');
        const auto item = trimBlanks(list.substr(0, end));
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
        if (item.empty()) {
            continue;
        }
        const bool negated = item.starts_with('!');
        const auto body = negated ? item.substr(1) : item;
        const auto colon = body.find(':');
        std::string name(body.substr(0, colon));
        if (negated) {
            into.erase(name);
        } else {
            into[name] = colon == std::string_view::npos ? "" : std::string(body.substr(colon + 1));
        }
    }
}

// The folder a filesystems= name exposes, as far as our folder is concerned.
std::optional<fs::path> exposedFolder(const std::string& name, const UserDirs& dirs) {
    if (name == "host" || name == "host-os") {
        return fs::path("/");
    }
    if (name == "home" || name == "~") {
        return dirs.home;
    }
    if (name.starts_with("~/")) {
        return dirs.home / name.substr(2);
    }
    // Our folder is found from HOME inside the sandbox, so xdg-data means the default one.
    if (name == "xdg-data") {
        return platform::defaultDataHome(dirs.home);
    }
    if (name.starts_with("xdg-data/")) {
        return platform::defaultDataHome(dirs.home) / name.substr(9);
    }
    if (name.starts_with('/')) {
        return fs::path(name);
    }
    return std::nullopt;
}

bool isWithin(const fs::path& inner, const fs::path& outer) {
    const auto a = inner.lexically_normal();
    const auto b = outer.lexically_normal();
    auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return end == b.end() || (std::next(end) == b.end() && end->empty());
}

}  // namespace

FlatpakPermissions flatpakPermissions(std::string_view appId, const UserDirs& dirs) {
    const std::string app(appId);
    const fs::path user = dirs.dataHome / "flatpak";
    const fs::path system = "/var/lib/flatpak";
    const fs::path metadata[] = {
        system / "app" / app / "current/active/metadata",
        user / "app" / app / "current/active/metadata",
    };
    const fs::path overrides[] = {
        system / "overrides/global",
        system / "overrides" / app,
        user / "overrides/global",
        user / "overrides" / app,
    };
    FlatpakPermissions permissions;
    std::map<std::string, std::string> shared;
    std::map<std::string, std::string> filesystems;
    const auto apply = [&](const fs::path& source) {
        std::error_code ec;
        const auto text = platform::readWholeFile(source, ec);
        if (!text) {
            return false;
        }
        const platform::KeyFile file = platform::parseKeyFile(*text);
        if (auto list = platform::keyFileValue(file, "Context", "shared")) {
            mergeList(*list, shared);
        }
        if (auto list = platform::keyFileValue(file, "Context", "filesystems")) {
            mergeList(*list, filesystems);
        }
        if (auto policy =
                platform::keyFileValue(file, "Session Bus Policy", "org.freedesktop.Flatpak")) {
            permissions.mayTalkToFlatpak = *policy == "talk" || *policy == "own";
        }
        return true;
    };
    for (const auto& source : metadata) {
        permissions.installed = apply(source) || permissions.installed;
    }
    for (const auto& source : overrides) {
        apply(source);
    }
    permissions.network = shared.contains("network");
    const fs::path container = platform::appGroupContainerIn(platform::defaultDataHome(dirs.home));
    permissions.seesContainer = std::ranges::any_of(filesystems, [&](const auto& item) {
        const auto folder = exposedFolder(item.first, dirs);
        return folder && item.second != "ro" && isWithin(container, *folder);
    });
    return permissions;
}

HostAccess flatpakRoute(const FlatpakPermissions& permissions, bool staticBinary) {
    const bool network = permissions.network || !permissions.installed;
    return network && staticBinary ? HostAccess::insideSandbox : HostAccess::flatpakSpawn;
}

fs::path sandboxHostCopy(std::string_view appId, const UserDirs& dirs) {
    return dirs.home / ".var/app" / appId / settings::kProgramName / settings::kProgramName;
}

std::string containerFolderForOverride() {
    return "~/" + platform::appGroupContainerIn(platform::defaultDataHome({})).string();
}

std::string containerOverrideCommand(std::string_view appId) {
    return "flatpak override --user --filesystem=" + containerFolderForOverride() + " " +
           std::string(appId);
}

std::string flatpakSpawnOverrideCommand(std::string_view appId) {
    return "flatpak override --user --talk-name=org.freedesktop.Flatpak " + std::string(appId);
}

bool isStaticExecutable(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
        !std::equal(header.e_ident, header.e_ident + SELFMAG, ELFMAG) ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return false;
    }
    file.seekg(static_cast<std::streamoff>(header.e_phoff));
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
            return false;
        }
        if (segment.p_type == PT_INTERP) {
            return false;
        }
    }
    return true;
}

}  // namespace nesk::setup
