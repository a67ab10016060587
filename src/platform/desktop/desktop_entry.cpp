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
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                out.append(value.substr(i, 2));
                break;
        }
        ++i;
    }
    return out;
}

struct Word {
    std::string text;
    bool quoted = false;
};

// The rest of a double-quoted part of a word, from just after its opening quote: a backslash
// escapes '"', '`', '$' and '\'. False when the line ends before the closing quote.
bool readQuoted(std::string_view line, std::size_t& i, std::string& text) {
    while (i < line.size()) {
        if (line[i] == '"') {
            ++i;
            return true;
        }
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
            text.push_back(line[i + 1]);
            i += 2;
            continue;
        }
        text.push_back(line[i++]);
    }
    return false;
}

// Exec's words: separated by spaces; a double-quoted word may hold spaces. None on an unclosed
// quote.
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
            if (!readQuoted(line, i, word.text)) {
                return std::nullopt;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// What one Exec word becomes, with the URL given at most once in all.
class ExecExpansion {
  public:
    ExecExpansion(const DesktopEntry& entry, std::string_view url) : entry_(entry), url_(url) {}

    // Appends the word's arguments; false for a word the rules do not allow.
    bool add(const Word& word) {
        if (!word.quoted && word.text.size() == 2 && word.text[0] == '%' &&
            std::string_view("uUfFi").find(word.text[1]) != std::string_view::npos) {
            addWholeArgumentCode(word.text[1]);
            return true;
        }
        auto expanded = expandedInPlace(word.text);
        if (!expanded) {
            return false;
        }
        arguments.push_back(std::move(*expanded));
        return true;
    }

    std::vector<std::string> arguments;
    bool urlGiven = false;

  private:
    // The codes that stand for whole arguments.
    void addWholeArgumentCode(char code) {
        if (code == 'i') {
            if (!entry_.icon.empty()) {
                arguments.emplace_back("--icon");
                arguments.push_back(entry_.icon);
            }
        } else if (!urlGiven) {
            arguments.emplace_back(url_);
            urlGiven = true;
        }
    }

    // Codes within a word (or quotes) are expanded in place, as launchers do, though the rules
    // ask for whole arguments. None for a lone '%' or a code that does not exist.
    std::optional<std::string> expandedInPlace(const std::string& text) {
        std::string expanded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                expanded.push_back(text[i]);
                continue;
            }
            if (i + 1 == text.size()) {
                return std::nullopt;
            }
            if (!expandCode(text[++i], expanded)) {
                return std::nullopt;
            }
        }
        return expanded;
    }

    bool expandCode(char code, std::string& expanded) {
        switch (code) {
            case '%':
                expanded.push_back('%');
                return true;
            case 'u':
            case 'U':
            case 'f':
            case 'F':
                if (!urlGiven) {
                    expanded.append(url_);
                    urlGiven = true;
                }
                return true;
            case 'i':
                expanded.append(entry_.icon);
                return true;
            case 'c':
                expanded.append(entry_.name);
                return true;
            case 'k':
                expanded.append(entry_.file.string());
                return true;
            case 'd':
            case 'D':
            case 'n':
            case 'N':
            case 'v':
            case 'm':
                return true;  // deprecated
            default:
                return false;
        }
    }

    const DesktopEntry& entry_;
    std::string_view url_;
};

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
    ExecExpansion expansion(entry, url);
    for (const Word& word : *words) {
        if (!expansion.add(word)) {
            return std::nullopt;
        }
    }
    auto& arguments = expansion.arguments;
    if (arguments.empty() || arguments.front().empty()) {
        return std::nullopt;
    }
    if (!expansion.urlGiven) {
        arguments.emplace_back(url);
    }
    return std::move(arguments);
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
