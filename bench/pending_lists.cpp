// SPDX-License-Identifier: MIT
#include "pending_lists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace nesk::bench {
namespace json = boost::json;

std::filesystem::path defaultsFile(const std::filesystem::path& container) {
    return container / "Preferences" / "group.app.nesk.json";
}

std::filesystem::path listFile(const std::filesystem::path& container) {
    return container / "pending_safari_downloads.json";
}

json::object sampleRecord(std::size_t index) {
    const std::string n = std::to_string(index);
    return json::object{
        {"url", "https://cdn.example.com/files/" + n + "/archive-" + n + ".tar.gz"},
        {"timestamp", 1766190000.0 + static_cast<double>(index) * 0.731},
        {"filename", "archive-" + n + ".tar.gz"},
        {"referer", "https://www.example.com/downloads/page-" + n},
        {"userAgent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
        {"mimeType", "application/gzip"},
        {"action", "download"},
    };
}

namespace {

void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void appendString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text, run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\t':
                out.push_back('t');
                break;
            case '\r':
                out.push_back('r');
                break;
            default:
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(text, run, text.size() - run);
    out.push_back('"');
}

template <class Number>
void appendNumber(std::string& out, Number number) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof(text), number).ptr;
    out.append(text, end);
}

void pretty(const json::value& value, std::string& out, int depth) {
    switch (value.kind()) {
        case json::kind::array: {
            const auto& array = value.get_array();
            if (array.empty()) {
                out.append("[]");
                return;
            }
            out.push_back('[');
            for (std::size_t i = 0; i < array.size(); ++i) {
                if (i > 0) {
                    out.push_back(',');
                }
                newline(out, depth + 1);
                pretty(array[i], out, depth + 1);
            }
            newline(out, depth);
            out.push_back(']');
            return;
        }
        case json::kind::object: {
            const auto& object = value.get_object();
            if (object.empty()) {
                out.append("{}");
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& member : object) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                newline(out, depth + 1);
                appendString(out, member.key());
                out.append(": ");
                pretty(member.value(), out, depth + 1);
            }
            newline(out, depth);
            out.push_back('}');
            return;
        }
        case json::kind::string:
            appendString(out, value.get_string());
            return;
        case json::kind::double_:
            appendNumber(out, value.get_double());
            return;
        case json::kind::int64:
            appendNumber(out, value.get_int64());
            return;
        case json::kind::uint64:
            appendNumber(out, value.get_uint64());
            return;
        case json::kind::bool_:
            out.append(value.get_bool() ? "true" : "false");
            return;
        case json::kind::null:
            out.append("null");
            return;
    }
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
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

std::string prettyJson(const json::value& value, std::size_t expectedBytes) {
    std::string out;
    out.reserve(expectedBytes + expectedBytes / 8 + 4096);
    pretty(value, out, 0);
    return out;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    std::string text;
    if (::fstat(fd, &status) == 0) {
        text.resize(static_cast<std::size_t>(status.st_size));
    }
    std::size_t used = 0;
    while (true) {
        if (used == text.size()) {
            text.resize(text.size() + 4096);
        }
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            if (n < 0) {
                return std::nullopt;
            }
            text.resize(used);
            return text;
        }
        used += static_cast<std::size_t>(n);
    }
}

bool writeAtomically(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temporary = file;
    temporary += ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int directory = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

}  // namespace nesk::bench
