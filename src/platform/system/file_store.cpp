// SPDX-License-Identifier: MIT
// Whole-file reads, atomic whole-file writes and setting aside what cannot be read.
#include "platform/system/file_store.hpp"

#include "platform/system/descriptor.hpp"
#include "platform/system/file_system.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace nesk::platform {
namespace fs = std::filesystem;

namespace {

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

class FileRefusalCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "file refusal"; }
    std::string message(int value) const override {
        switch (static_cast<FileRefusal>(value)) {
            case FileRefusal::notARegularFile:
                return "not a regular file";
            case FileRefusal::tooLarge:
                return "larger than a file read whole may be";
            case FileRefusal::notOurs:
                return "owned by another user";
        }
        return "refused";
    }
};

// A regular file of ours kept aside holds cookies too; anyone else's is left as it is.
void makePrivateIfOurs(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == ::geteuid()) {
        ::chmod(file.c_str(), kPrivateFileMode);
    }
}

// What `file` names, without opening it for reading.
bool lookAt(const fs::path& file, struct stat& status, std::error_code& error) {
    const UniqueFd named(::open(file.c_str(), O_PATH | O_CLOEXEC));
    if (!named || ::fstat(named.get(), &status) != 0) {
        error = lastError();
        return false;
    }
    return true;
}

// The regular file `file` names, opened for reading, and its status; nothing with `error` set.
// What the path names is looked at before it is opened for reading: opening a device can do
// things, and a FIFO with no writer would block. Then it is opened non-blocking all the same,
// and must be the file looked at; a writer that replaced it meanwhile costs a retry.
UniqueFd openRegularFile(const fs::path& file, struct stat& status, std::error_code& error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!lookAt(file, status, error)) {
            return {};
        }
        if (!S_ISREG(status.st_mode)) {
            error = FileRefusal::notARegularFile;
            return {};
        }
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0) {
            error = lastError();
            return {};
        }
        if (opened.st_dev == status.st_dev && opened.st_ino == status.st_ino) {
            status = opened;
            return fd;
        }
    }
    error = FileRefusal::notARegularFile;
    return {};
}

// Everything left to read in `fd`, `expected` bytes or so, but no more than `largest`: the
// file may grow while it is read.
std::optional<std::string> readAll(int fd, std::size_t expected, std::uint64_t largest,
                                   std::error_code& error) {
    std::string contents;
    contents.reserve(expected);
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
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
        if (contents.size() + static_cast<std::size_t>(got) > largest) {
            error = FileRefusal::tooLarge;
            return std::nullopt;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

// ".<name>.tmp-" and six characters of mkostemp's.
std::string temporaryPrefix(const fs::path& file) {
    return "." + file.filename().string() + ".tmp-";
}

}  // namespace

const std::error_category& fileRefusalCategory() {
    static const FileRefusalCategory category;
    return category;
}

std::error_code make_error_code(FileRefusal refusal) {
    return {static_cast<int>(refusal), fileRefusalCategory()};
}

std::optional<std::string> readWholeFile(const fs::path& file, std::error_code& error,
                                         FileReadRules rules) {
    error.clear();
    struct stat status {};
    const UniqueFd fd = openRegularFile(file, status, error);
    if (!fd) {
        return std::nullopt;
    }
    if (rules.onlyOurs && status.st_uid != ::geteuid()) {
        error = FileRefusal::notOurs;
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(status.st_size) > rules.largest) {
        error = FileRefusal::tooLarge;
        return std::nullopt;
    }
    try {
        return readAll(fd.get(), static_cast<std::size_t>(status.st_size), rules.largest, error);
    } catch (const std::bad_alloc&) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return std::nullopt;
    }
}

std::error_code writeWholeFileAtomically(const fs::path& file, std::string_view contents,
                                         mode_t mode) {
    const fs::path directory = directoryOf(file);
    std::string temporary = (directory / (temporaryPrefix(file) + "XXXXXX")).string();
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

std::error_code setAsideUnreadable(const fs::path& file, std::string_view timeStamp) {
    const std::string base = file.string() + ".unreadable-" + std::string(timeStamp);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path aside =
            attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
        switch (keepUnder(file, aside)) {
            case KeepResult::kept:
                makePrivateIfOurs(aside);
                syncDirectory(directoryOf(file));
                return {};
            case KeepResult::taken:
                continue;
            case KeepResult::failed:
                return lastError();
        }
    }
    return std::make_error_code(std::errc::file_exists);
}

void sweepStaleTemporaries(const fs::path& file, std::chrono::seconds olderThan) {
    const fs::path directory = directoryOf(file);
    const std::string prefix = temporaryPrefix(file);
    const std::time_t cutoff = std::time(nullptr) - olderThan.count();
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path& candidate = it->path();
        const std::string name = candidate.filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
            continue;
        }
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == ::geteuid() && status.st_mtime < cutoff) {
            ::unlink(candidate.c_str());
        }
    }
}

}  // namespace nesk::platform
