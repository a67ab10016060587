// App group containers under the XDG data home, made private when missing.
#include "platform/app_group_container.hpp"

#include "platform/file_system.hpp"
#include "platform/xdg_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace nesk::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDirectory = 0700;

class XdgFileManager final : public FileManager {
  public:
    std::optional<fs::path> containerURLForSecurityApplicationGroupIdentifier(
        std::string_view groupIdentifier) override {
        const auto home = dataHome();
        if (!home || !isSingleDirectoryName(groupIdentifier)) {
            return std::nullopt;
        }
        fs::path container = (*home / groupIdentifier).lexically_normal();
        // Each missing level is made private, as the XDG base directories ask.
        if (makeDirectories(container, kPrivateDirectory)) {
            return std::nullopt;
        }
        // The container holds cookies: one made by someone else's looser umask is tightened.
        // Only bits are taken away: a container its user made read-only stays so.
        struct stat status {};
        if (::stat(container.c_str(), &status) == 0 && status.st_uid == ::geteuid() &&
            (status.st_mode & 07077) != 0) {
            ::chmod(container.c_str(), status.st_mode & 0700);
        }
        return container;
    }
};

}  // namespace

FileManager& FileManager::systemDefault() {
    static XdgFileManager manager;
    return manager;
}

}  // namespace nesk::platform
