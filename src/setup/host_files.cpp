#include "setup/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

}  // namespace

std::error_code makeDirectories(const fs::path& path, mode_t mode, bool exactMode) {
    std::vector<fs::path> missing;
    for (fs::path step = path; !step.empty(); step = step.parent_path()) {
        struct stat info {};
        if (stat(step.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return std::make_error_code(std::errc::not_a_directory);
            }
            break;
        }
        missing.push_back(step);
        if (step == step.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
            return lastError();
        }
        if (exactMode && chmod(it->c_str(), mode) != 0) {
            return lastError();
        }
    }
    return {};
}

std::optional<fs::path> thisExecutable() {
    std::error_code ec;
    const fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !path.is_absolute() || !fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    return path;
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

}  // namespace nesk::setup
