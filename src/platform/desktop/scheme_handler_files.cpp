// SPDX-License-Identifier: MIT
// The XDG MIME-applications rules over mimeapps.list and the desktop files, read from disk.
#include "platform/desktop/scheme_handler_files.hpp"

#include "platform/system/file_store.hpp"
#include "platform/system/file_system.hpp"
#include "platform/system/xdg_dirs.hpp"
#include "platform/text/key_file.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace nesk::platform {
namespace fs = std::filesystem;
namespace {

// mimeapps.list and desktop files are a few KiB; anything far larger is not one.
constexpr std::size_t kLargestKeyFile = 1024 * 1024;

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The pieces of a ':'- or ';'-separated list, empty ones left out.
std::vector<std::string> splitList(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        const auto end = text.find(separator);
        const auto piece = text.substr(0, end);
        if (!piece.empty()) {
            pieces.emplace_back(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return pieces;
}

// Another user may leave a FIFO or a device where a file is expected: only a regular file of a
// sensible size is read (readWholeFile's rules), and opening never waits.
KeyFile readKeyFile(const fs::path& path) {
    std::error_code error;
    const auto contents = readWholeFile(path, error, {.largest = kLargestKeyFile});
    return contents ? parseKeyFile(*contents) : KeyFile{};
}

std::vector<std::string> listOf(const KeyFile& file, std::string_view group, std::string_view key) {
    const auto value = keyFileValue(file, group, key);
    return value ? splitList(*value, ';') : std::vector<std::string>{};
}

// A base-directory list: its absolute entries in order, or the defaults when there are none.
std::vector<fs::path> directoryList(const char* variable, std::string_view defaults) {
    const char* value = std::getenv(variable);
    std::vector<fs::path> dirs;
    for (const auto& piece : splitList(value != nullptr ? value : "", ':')) {
        if (fs::path(piece).is_absolute()) {
            dirs.emplace_back(piece);
        }
    }
    if (dirs.empty()) {
        for (const auto& piece : splitList(defaults, ':')) {
            dirs.emplace_back(piece);
        }
    }
    return dirs;
}

struct SearchPaths {
    std::vector<fs::path> mimeAppsLists;    // in order of precedence
    std::vector<fs::path> applicationDirs;  // <data dir>/applications, likewise
};

SearchPaths searchPaths() {
    std::vector<std::string> desktops;
    if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
        for (const auto& name : splitList(current, ':')) {
            desktops.push_back(lowered(name));
        }
    }
    std::vector<fs::path> configDirs;
    if (auto home = configHome()) {
        configDirs.push_back(*home);
    }
    for (auto& dir : directoryList("XDG_CONFIG_DIRS", "/etc/xdg")) {
        configDirs.push_back(std::move(dir));
    }
    SearchPaths paths;
    if (auto home = dataHome()) {
        paths.applicationDirs.push_back(*home / "applications");
    }
    for (const auto& dir : directoryList("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
        paths.applicationDirs.push_back(dir / "applications");
    }
    auto addLists = [&](const fs::path& dir) {
        for (const auto& desktop : desktops) {
            paths.mimeAppsLists.push_back(dir / (desktop + "-mimeapps.list"));
        }
        paths.mimeAppsLists.push_back(dir / "mimeapps.list");
    };
    for (const auto& dir : configDirs) {
        addLists(dir);
    }
    for (const auto& dir : paths.applicationDirs) {
        addLists(dir);
    }
    return paths;
}

struct DesktopFile {
    std::size_t dirRank;  // the precedence of the applications dir it lies in
    fs::path path;
};

// Every desktop file under the application dirs by its id (the path below applications/ with
// "/" read as "-"); the first dir that has an id owns it.
std::map<std::string, DesktopFile> desktopFilesById(const std::vector<fs::path>& applicationDirs) {
    std::map<std::string, DesktopFile> files;
    for (std::size_t rank = 0; rank < applicationDirs.size(); ++rank) {
        const auto& dir = applicationDirs[rank];
        std::error_code error;
        fs::recursive_directory_iterator entries(dir, fs::directory_options::skip_permission_denied,
                                                 error);
        for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
            const auto& path = entries->path();
            if (path.extension() != ".desktop" || !entries->is_regular_file(error)) {
                continue;
            }
            std::string id = path.lexically_relative(dir).string();
            std::replace(id.begin(), id.end(), '/', '-');
            files.emplace(std::move(id), DesktopFile{rank, path});
        }
    }
    return files;
}

// The program an Exec or TryExec line starts: its first word, quotes taken off.
std::string programOf(std::string_view commandLine) {
    while (!commandLine.empty() && commandLine.front() == ' ') {
        commandLine.remove_prefix(1);
    }
    if (!commandLine.empty() && commandLine.front() == '"') {
        commandLine.remove_prefix(1);
        return std::string(commandLine.substr(0, commandLine.find('"')));
    }
    return std::string(commandLine.substr(0, commandLine.find(' ')));
}

bool programFound(const std::string& program) {
    if (program.empty()) {
        return false;
    }
    if (program.find('/') != std::string::npos) {
        return isExecutableFile(program);
    }
    return findOnPath(program).has_value();
}

// Whether the entry can be started; `missing` gets the program it names that is not installed.
bool launchable(const KeyFile& entry, std::string& missing) {
    constexpr std::string_view kGroup = "Desktop Entry";
    if (keyFileValue(entry, kGroup, "Type") != "Application" ||
        keyFileValue(entry, kGroup, "Hidden") == "true") {
        return false;
    }
    if (const auto tryExec = keyFileValue(entry, kGroup, "TryExec");
        tryExec && !programFound(programOf(*tryExec))) {
        missing = programOf(*tryExec);
        return false;
    }
    const auto exec = keyFileValue(entry, kGroup, "Exec");
    if (exec && !programFound(programOf(*exec))) {
        missing = programOf(*exec);
    }
    return exec && missing.empty();
}

bool listedInMimeCache(const std::vector<fs::path>& applicationDirs, const std::string& type,
                       const std::string& id) {
    for (const auto& dir : applicationDirs) {
        const auto ids = listOf(readKeyFile(dir / "mimeinfo.cache"), "MIME Cache", type);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            return true;
        }
    }
    return false;
}

class Registry {
  public:
    explicit Registry(std::string type)
        : type_(std::move(type)),
          paths_(searchPaths()),
          files_(desktopFilesById(paths_.applicationDirs)) {}

    // The handler for `id`, its file filled in when that entry is launchable.
    SchemeHandler handlerFor(const std::string& id) const {
        SchemeHandler handler;
        handler.desktopId = id;
        handler.inMimeCache = listedInMimeCache(paths_.applicationDirs, type_, id);
        if (const auto file = files_.find(id); file != files_.end()) {
            const KeyFile entry = readKeyFile(file->second.path);
            handler.name = keyFileValue(entry, "Desktop Entry", "Name").value_or("");
            handler.entryFile = file->second.path;
            if (launchable(entry, handler.missingProgram)) {
                handler.desktopFile = file->second.path;
            }
        }
        return handler;
    }

    // The first id the rules consider, whether it can start or not.
    std::optional<SchemeHandler> firstCandidate() const {
        for (const auto& path : paths_.mimeAppsLists) {
            if (auto listed = firstListedIn(readKeyFile(path))) {
                return listed;
            }
        }
        const auto ids = idsListingTheType();
        if (ids.empty()) {
            return std::nullopt;
        }
        return handlerFor(ids.front());
    }

    // The first id one mimeapps.list names for the type (defaults, then added associations)
    // that has a desktop file.
    std::optional<SchemeHandler> firstListedIn(const KeyFile& list) const {
        for (const char* group : {"Default Applications", "Added Associations"}) {
            for (const auto& id : listOf(list, group, type_)) {
                if (files_.contains(id)) {
                    return handlerFor(id);
                }
            }
        }
        return std::nullopt;
    }

    // Whether a mimeapps.list names `id` as the type's default: GIO (and so the desktop
    // portal) finds a default without mimeinfo.cache.
    bool namedAsDefault(const std::string& id) const {
        for (const auto& path : paths_.mimeAppsLists) {
            const auto ids = listOf(readKeyFile(path), "Default Applications", type_);
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
                return true;
            }
        }
        return false;
    }

    // The applications folder (of the search path) that holds `file`.
    std::optional<fs::path> applicationsRootOf(const fs::path& file) const {
        for (const auto& dir : paths_.applicationDirs) {
            const auto relative = file.lexically_relative(dir);
            if (!relative.empty() && *relative.begin() != "..") {
                return dir;
            }
        }
        return std::nullopt;
    }

    std::optional<SchemeHandler> defaultHandler() const {
        std::vector<KeyFile> lists;
        for (const auto& path : paths_.mimeAppsLists) {
            lists.push_back(readKeyFile(path));
        }
        for (const auto& list : lists) {
            if (auto found = firstLaunchable(listOf(list, "Default Applications", type_))) {
                return found;
            }
        }
        std::set<std::string> removed;
        for (const auto& list : lists) {
            for (auto& id : listOf(list, "Removed Associations", type_)) {
                removed.insert(std::move(id));
            }
        }
        auto notRemoved = [&](std::vector<std::string> ids) {
            std::erase_if(ids, [&](const std::string& id) { return removed.contains(id); });
            return ids;
        };
        for (const auto& list : lists) {
            if (auto found =
                    firstLaunchable(notRemoved(listOf(list, "Added Associations", type_)))) {
                return found;
            }
        }
        return firstLaunchable(notRemoved(idsListingTheType()));
    }

  private:
    std::optional<SchemeHandler> firstLaunchable(const std::vector<std::string>& ids) const {
        for (const auto& id : ids) {
            if (auto handler = handlerFor(id); handler.launchable()) {
                return handler;
            }
        }
        return std::nullopt;
    }

    // Desktop files whose MimeType lists the type, in the order of their dirs, then by id.
    std::vector<std::string> idsListingTheType() const {
        std::vector<std::pair<std::size_t, std::string>> ranked;
        for (const auto& [id, file] : files_) {
            const auto types = listOf(readKeyFile(file.path), "Desktop Entry", "MimeType");
            if (std::find(types.begin(), types.end(), type_) != types.end()) {
                ranked.emplace_back(file.dirRank, id);
            }
        }
        std::sort(ranked.begin(), ranked.end());
        std::vector<std::string> ids;
        for (auto& [rank, id] : ranked) {
            ids.push_back(std::move(id));
        }
        return ids;
    }

    std::string type_;
    SearchPaths paths_;
    std::map<std::string, DesktopFile> files_;
};

}  // namespace

SchemeHandler describedHandler(const std::string& type, const std::string& id) {
    return Registry(type).handlerFor(id);
}

std::optional<SchemeHandler> schemeHandlerCandidate(std::string_view scheme) {
    return Registry(schemeMimeType(scheme)).firstCandidate();
}

bool schemeDefaultNames(std::string_view scheme, const std::string& id) {
    return Registry(schemeMimeType(scheme)).namedAsDefault(id);
}

std::optional<std::filesystem::path> applicationsFolderOf(const std::filesystem::path& file) {
    return Registry("").applicationsRootOf(file);
}

std::optional<SchemeHandler> schemeHandlerFromDesktopFiles(std::string_view scheme) {
    return Registry(schemeMimeType(scheme)).defaultHandler();
}

}  // namespace nesk::platform
