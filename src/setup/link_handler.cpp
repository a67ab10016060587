// Finding the application that handles a URL scheme on this desktop.
#include "setup/link_handler.hpp"

#include "platform/child_process.hpp"
#include "platform/file_store.hpp"
#include "platform/file_system.hpp"
#include "platform/xdg_dirs.hpp"
#include "setup/text.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

namespace nesk::setup {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLookupLimit = 5s;

// What the program printed on stdout, or none when it could not be run in time.
std::optional<std::string> outputOf(const fs::path& program, const std::vector<std::string>& args) {
    std::error_code error;
    auto child = platform::ChildProcess::start(program, args, "/", error);
    if (!child) {
        return std::nullopt;
    }
    child->closeInput();
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kLookupLimit;
    while (true) {
        auto chunk = child->readOutput(deadline);
        using enum platform::ChildProcess::OutputChunk::Kind;
        if (chunk.kind == timedOut) {
            return std::nullopt;
        }
        if (chunk.kind == ended) {
            return output;
        }
        output += chunk.bytes;
    }
}

// $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS (absolute entries only).
std::vector<fs::path> applicationFolders() {
    std::vector<fs::path> folders;
    if (const auto home = platform::dataHome()) {
        folders.push_back(*home / "applications");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view rest = dirs != nullptr && dirs[0] != 0 ? dirs : "/usr/local/share:/usr/share";
    while (!rest.empty()) {
        const auto end = rest.find(':');
        const fs::path dir(rest.substr(0, end));
        if (dir.is_absolute()) {
            folders.push_back(dir / "applications");
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return folders;
}

// The value of a key in a desktop file's [Desktop Entry] group.
std::string entryValue(std::string_view text, std::string_view key) {
    bool inEntry = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('[')) {
            inEntry = line == "[Desktop Entry]";
        } else if (const auto equals = line.find('='); inEntry &&
                                                       equals != std::string_view::npos &&
                                                       trimBlanks(line.substr(0, equals)) == key) {
            return std::string(trimBlanks(line.substr(equals + 1)));
        }
    }
    return "";
}

// Whether the folder's mimeinfo.cache lists the desktop id for the type.
bool cacheLists(const fs::path& folder, const std::string& type, const std::string& desktopId) {
    std::error_code ec;
    const auto text = platform::readWholeFile(folder / "mimeinfo.cache", ec);
    if (!text) {
        return false;
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = trimBlanks(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.starts_with(type + "=")) {
            continue;
        }
        std::string_view ids = line.substr(type.size() + 1);
        while (!ids.empty()) {
            const auto semicolon = ids.find(';');
            if (trimBlanks(ids.substr(0, semicolon)) == desktopId) {
                return true;
            }
            ids.remove_prefix(semicolon == std::string_view::npos ? ids.size() : semicolon + 1);
        }
    }
    return false;
}

}  // namespace

LinkHandler findLinkHandler(const std::string& scheme) {
    LinkHandler handler;
    const std::string type = "x-scheme-handler/" + scheme;
    const auto lookup = platform::findOnPath("xdg-mime");
    if (!lookup) {
        handler.state = LinkHandler::State::noLookup;
        return handler;
    }
    const auto answer = outputOf(*lookup, {"query", "default", type});
    handler.desktopId = std::string(trimBlanks(answer.value_or("")));
    if (handler.desktopId.empty()) {
        handler.state = LinkHandler::State::none;
        return handler;
    }
    handler.state = LinkHandler::State::missingFile;
    for (const auto& folder : applicationFolders()) {
        std::error_code ec;
        const auto text = platform::readWholeFile(folder / handler.desktopId, ec);
        if (!text) {
            continue;
        }
        handler.desktopFile = folder / handler.desktopId;
        handler.name = excerpt(entryValue(*text, "Name"), 60);
        handler.state = cacheLists(folder, type, handler.desktopId)
                            ? LinkHandler::State::registered
                            : LinkHandler::State::notInCache;
        break;
    }
    return handler;
}

}  // namespace nesk::setup
