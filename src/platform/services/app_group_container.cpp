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

#include <fcntl.h>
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
        if (writableByAnotherUser(*home)) {
            containerLog().error("The data home is writable by another user; the app group "
                                 "container is not used in it: %s",
                                 home->string());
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

bool writableByAnotherUser(const fs::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        return false;  // not there yet: made private when the container is made
    }
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        return true;
    }
    const bool sticky = (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & S_IWOTH) != 0 && !sticky) {
        return true;
    }
    return (status.st_mode & S_IWGRP) != 0 && !sticky && status.st_gid != ::getegid();
}

std::optional<OpenContainer> OpenContainer::open(const fs::path& container) {
    UniqueFd fd(::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        containerLog().error("App group container is not a directory of ours (or a symlink); "
                             "it is not used: %s",
                             container.string());
        return std::nullopt;
    }
    if ((status.st_mode & 07077) != 0) {
        ::fchmod(fd.get(), status.st_mode & 0700);
    }
    // Without /proc the name is all there is: the checks above still hold for it.
    fs::path inside = "/proc/self/fd/" + std::to_string(fd.get());
    struct stat seen {};
    if (::stat(inside.c_str(), &seen) != 0 || seen.st_dev != status.st_dev ||
        seen.st_ino != status.st_ino) {
        inside = container;
    }
    return OpenContainer(std::move(fd), std::move(inside), status.st_dev, status.st_ino);
}

bool OpenContainer::stillNamedBy(const fs::path& container) const {
    struct stat status {};
    return ::lstat(container.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_dev == device_ && status.st_ino == inode_;
}

FileManager& FileManager::systemDefault() {
    static XdgFileManager manager;
    return manager;
}

}  // namespace nesk::platform
