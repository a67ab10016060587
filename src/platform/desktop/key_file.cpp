// SPDX-License-Identifier: MIT
// Reading desktop-entry style files: mimeapps.list, mimeinfo.cache and the desktop files.
#include "platform/desktop/key_file.hpp"

#include "platform/system/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nesk::platform {
namespace fs = std::filesystem;

// mimeapps.list and desktop files are a few KiB; anything far larger is not one.
constexpr std::size_t kLargestKeyFile = 1024 * 1024;

// The pieces of a ':'- or ';'-separated list, empty ones left out.
std::vector<std::string> splitList(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    // For "a;;b;" the rounds see "a", "" and "b"; the last separator then leaves the text empty,
    // which ends the loop.
    while (!text.empty()) {
        const auto end = text.find(separator);
        const auto piece = text.substr(0, end);
        if (!piece.empty()) {
            pieces.emplace_back(piece);
        }
        // Without this break, npos + 1 would wrap to 0, remove nothing and repeat the last piece
        // forever.
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return pieces;
}

namespace {

// Another user may leave a FIFO or a device where a file is expected: only a regular file of a
// sensible size is read, and opening never waits.
std::optional<std::string> readSmallRegularFile(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // Checked on the open descriptor, not the path, so the file examined is the file read even if
    // the path is replaced meanwhile.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > kLargestKeyFile) {
        return std::nullopt;
    }
    std::string contents;
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        // The size is checked again because the file may grow after fstat: a chunk that would pass
        // the limit is dropped, and what came before it is returned.
        if (got == 0 || contents.size() + static_cast<std::size_t>(got) > kLargestKeyFile) {
            return contents;
        }
        contents.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace

KeyFile readKeyFile(const fs::path& path) {
    KeyFile groups;
    const auto contents = readSmallRegularFile(path);
    if (!contents) {
        return groups;
    }
    // Null until the first header, so keys before it are skipped. Later insertions leave the
    // pointer valid, since std::map does not move its elements.
    std::map<std::string, std::string>* group = nullptr;
    std::string_view rest = *contents;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Done before the header test, which needs ']' to be the last character, also in files
        // with CRLF line ends.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // One character cannot be both brackets, so the line has at least two and size() - 2
        // cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            // A repeated header reopens its group, and keys set there earlier still win.
            group = &groups[std::string(line.substr(1, line.size() - 2))];
            continue;
        }
        // Split at the first '=', so "Exec=env A=1 app" gives the value "env A=1 app".
        const auto equals = line.find('=');
        if (group == nullptr || equals == std::string_view::npos) {
            continue;
        }
        auto key = line.substr(0, equals);
        auto value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') {
            key.remove_suffix(1);
        }
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        group->emplace(std::string(key), std::string(value));
    }
    return groups;
}

std::optional<std::string> valueOf(const KeyFile& file, std::string_view group,
                                   std::string_view key) {
    const auto found = file.find(group);
    if (found == file.end()) {
        return std::nullopt;
    }
    // Only the outer map has the transparent std::less<>; the inner one needs a std::string to
    // search.
    const auto value = found->second.find(std::string(key));
    if (value == found->second.end()) {
        return std::nullopt;
    }
    return value->second;
}

std::vector<std::string> listOf(const KeyFile& file, std::string_view group, std::string_view key) {
    const auto value = valueOf(file, group, key);
    // A missing key and an empty value both give an empty list.
    return value ? splitList(*value, ';') : std::vector<std::string>{};
}

}  // namespace nesk::platform
