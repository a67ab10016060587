// Whole-file reads, atomic whole-file writes and setting aside what cannot be read.
#include "platform/file_store.hpp"

#include "platform/clock.hpp"
#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nesk::platform {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

fs::path directoryOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

bool syncDirectory(const fs::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

// Moves `from` to `to` only when nothing is at `to`. A hard link keeps the target readable in
// place; directories and file systems without hard links fall back to a rename that refuses to
// replace.
enum class KeepResult { kept, taken, failed };

KeepResult keepUnder(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) {
        return KeepResult::kept;
    }
    if (errno == EEXIST) {
        return KeepResult::taken;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return KeepResult::kept;
    }
    return errno == EEXIST ? KeepResult::taken : KeepResult::failed;
}

}  // namespace

std::optional<std::string> readWholeFile(const fs::path& file, std::error_code& error) {
    error.clear();
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = lastError();
        return std::nullopt;
    }
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = lastError();
            return std::nullopt;
        }
        if (got == 0) {
            return contents;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

std::error_code writeWholeFileAtomically(const fs::path& file, std::string_view contents,
                                         mode_t mode) {
    const fs::path directory = directoryOf(file);
    std::string temporary = (directory / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        return lastError();
    }
    const bool written = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), contents) &&
                         ::fsync(fd.get()) == 0 && fd.close() &&
                         ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!written) {
        const std::error_code failure = lastError();
        ::unlink(temporary.c_str());
        return failure;
    }
    // The rename is what readers see; a failed directory sync only weakens durability.
    syncDirectory(directory);
    return {};
}

std::error_code setAsideUnreadable(const fs::path& file) {
    const std::string base =
        file.string() + ".unreadable-" + utcStamp(Clock::systemDefault().now());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path aside =
            attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
        switch (keepUnder(file, aside)) {
            case KeepResult::kept: {
                struct stat status {};
                if (::lstat(aside.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                    ::chmod(aside.c_str(), kPrivateFileMode);
                }
                syncDirectory(directoryOf(file));
                return {};
            }
            case KeepResult::taken:
                continue;
            case KeepResult::failed:
                return lastError();
        }
    }
    return std::make_error_code(std::errc::file_exists);
}

}  // namespace nesk::platform
