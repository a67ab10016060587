// SPDX-License-Identifier: MIT
// Reading a desktop entry and expanding its Exec line.
#include "platform/desktop/desktop_entry.hpp"

#include "platform/system/file_store.hpp"
#include "platform/text/key_file.hpp"

#include <algorithm>

namespace nesk::platform {
namespace {

constexpr std::string_view kGroup = "Desktop Entry";
// A desktop file is a few KiB; anything far larger is not one.
constexpr std::size_t kLargestDesktopFile = 1024 * 1024;

// A value of type string: \s \n \t \r \\ are escapes; any other backslash stays as it is
// (Exec's own quoting uses it next).
std::string unescapedString(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (value[i + 1]) {
            case 's': out.push_back(' '); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '\\': out.push_back('\\'); break;
            default: out.append(value.substr(i, 2)); break;
        }
        ++i;
    }
    return out;
}

struct Word {
    std::string text;
    bool quoted = false;
};

// Exec's words: separated by spaces; a double-quoted word may hold spaces, and inside it a
// backslash escapes '"', '`', '$' and '\'. None on an unclosed quote.
std::optional<std::vector<Word>> wordsOf(std::string_view line) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        Word word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            if (line[i] != '"') {
                word.text.push_back(line[i++]);
                continue;
            }
            word.quoted = true;
            ++i;
            for (;;) {
                if (i >= line.size()) {
                    return std::nullopt;
                }
                if (line[i] == '"') {
                    ++i;
                    break;
                }
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
                    word.text.push_back(line[i + 1]);
                    i += 2;
                    continue;
                }
                word.text.push_back(line[i++]);
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace

std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path& file, std::string id) {
    // Only a regular file of a desktop file's size (another user may leave a FIFO there).
    std::error_code error;
    const auto contents = readWholeFile(file, error, {.largest = kLargestDesktopFile});
    const KeyFile keys = contents ? parseKeyFile(*contents) : KeyFile{};
    if (!keys.contains(kGroup)) {
        return std::nullopt;
    }
    DesktopEntry entry;
    entry.id = std::move(id);
    entry.file = file;
    entry.name = keyFileValue(keys, kGroup, "Name").value_or("");
    entry.icon = keyFileValue(keys, kGroup, "Icon").value_or("");
    entry.exec = keyFileValue(keys, kGroup, "Exec").value_or("");
    entry.dbusActivatable = keyFileValue(keys, kGroup, "DBusActivatable") == "true";
    return entry;
}

std::optional<std::vector<std::string>> execArguments(const DesktopEntry& entry,
                                                      std::string_view url) {
    const auto words = wordsOf(unescapedString(entry.exec));
    if (!words) {
        return std::nullopt;
    }
    // The program is no field code.
    if (words->empty() || (!words->front().quoted && words->front().text.starts_with('%'))) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    bool urlGiven = false;
    for (const Word& word : *words) {
        // The codes that stand for whole arguments.
        if (!word.quoted && word.text.size() == 2 && word.text[0] == '%' &&
            std::string_view("uUfFi").find(word.text[1]) != std::string_view::npos) {
            if (word.text[1] == 'i') {
                if (!entry.icon.empty()) {
                    arguments.emplace_back("--icon");
                    arguments.push_back(entry.icon);
                }
            } else if (!urlGiven) {
                arguments.emplace_back(url);
                urlGiven = true;
            }
            continue;
        }
        std::string expanded;
        for (std::size_t i = 0; i < word.text.size(); ++i) {
            if (word.text[i] != '%') {
                expanded.push_back(word.text[i]);
                continue;
            }
            if (i + 1 == word.text.size()) {
                return std::nullopt;  // a lone '%'
            }
            // Codes within a word (or quotes) are expanded in place, as launchers do, though
            // the rules ask for whole arguments.
            const char code = word.text[++i];
            switch (code) {
                case '%': expanded.push_back('%'); break;
                case 'u': case 'U': case 'f': case 'F':
                    if (!urlGiven) {
                        expanded.append(url);
                        urlGiven = true;
                    }
                    break;
                case 'i': expanded.append(entry.icon); break;
                case 'c': expanded.append(entry.name); break;
                case 'k': expanded.append(entry.file.string()); break;
                case 'd': case 'D': case 'n': case 'N': case 'v': case 'm': break;  // deprecated
                default: return std::nullopt;  // no such code
            }
        }
        arguments.push_back(std::move(expanded));
    }
    if (arguments.empty() || arguments.front().empty()) {
        return std::nullopt;
    }
    if (!urlGiven) {
        arguments.emplace_back(url);
    }
    return arguments;
}

std::string activationBusName(const DesktopEntry& entry) {
    std::string_view id = entry.id;
    if (id.ends_with(".desktop")) {
        id.remove_suffix(8);
    }
    return std::string(id);
}

std::string activationObjectPath(std::string_view busName) {
    std::string path = "/" + std::string(busName);
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    return path;
}

}  // namespace nesk::platform
