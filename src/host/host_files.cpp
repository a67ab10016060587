#include "host/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nesk::host {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> readWholeFile(const fs::path& path, std::error_code& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = lastError();
            close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    error.clear();
    return text;
}

std::error_code writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"));
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return lastError();
    }
    std::error_code failure;
    if (fchmod(fd, mode) != 0 || !writeAll(fd, bytes) || fsync(fd) != 0) {
        failure = lastError();
    }
    if (close(fd) != 0 && !failure) {
        failure = lastError();
    }
    if (!failure && rename(temporary.c_str(), path.c_str()) != 0) {
        failure = lastError();
    }
    if (failure) {
        unlink(temporary.c_str());
        return failure;
    }
    // The rename is durable only once the directory is.
    if (const int dir = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {};
}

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

}  // namespace nesk::host
