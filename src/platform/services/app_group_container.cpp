// SPDX-License-Identifier: MIT
// App group containers under the XDG data home, made private when missing.
// Keeps the names of the platform the logic was written for (FileManager,
// containerURLForSecurityApplicationGroupIdentifier): docs/design.md,
// "Names kept from the platform".
#include "platform/services/app_group_container.hpp"

#include "build_settings.hpp"
#include "platform/logs/log.hpp"
#include "platform/system/file_system.hpp"
#include "platform/system/xdg_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace nesk::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDirectory = 0700;

const Logger& containerLog() {
    static const Logger logger(std::string(settings::kBundleIdentifier), "container");
    return logger;
}

class XdgFileManager final : public FileManager {
  public:
    std::optional<fs::path> containerURLForSecurityApplicationGroupIdentifier(
        std::string_view groupIdentifier) override {
        const auto home = dataHome();
        if (!home || !isSingleDirectoryName(groupIdentifier)) {
            return std::nullopt;
        }
        fs::path container = appGroupContainerIn(*home, groupIdentifier).lexically_normal();
        // Inside a Flatpak sandbox the container exists only where the user granted it; one made
        // here would live in the sandbox alone and vanish with it, taking the record along.
        if (insideFlatpakSandbox() && !fs::is_directory(container)) {
            containerLog().error(
                "App group container is not shared with this sandbox; it is not made here: %s",
                container.string());
            return std::nullopt;
        }
        // Each missing level is made private, as the XDG base directories ask.
        if (makeDirectories(container, kPrivateDirectory)) {
            return std::nullopt;
        }
        if (!isOurPrivateDirectory(container)) {
            containerLog().error("App group container is another user's; it is not used: %s",
                                 container.string());
            return std::nullopt;
        }
        return container;
    }
};

}  // namespace

fs::path appGroupContainerIn(const fs::path& dataHome, std::string_view group) {
    return dataHome / group;
}

bool isOurPrivateDirectory(const fs::path& directory) {
    // Followed if it is a symlink: what counts is whose directory it names.
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return false;
    }
    // It holds cookies: one made under a looser umask is tightened. Only bits are taken away:
    // a directory its user made read-only stays so.
    if ((status.st_mode & 07077) != 0) {
        ::chmod(directory.c_str(), status.st_mode & 0700);
    }
    return true;
}

FileManager& FileManager::systemDefault() {
    static XdgFileManager manager;
    return manager;
}

}  // namespace nesk::platform
