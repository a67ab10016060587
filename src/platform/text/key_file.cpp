// SPDX-License-Identifier: MIT
// The key-file reader the scheme-handler lookup and set-up's Flatpak checks share.
#include "platform/text/key_file.hpp"

namespace nesk::platform {
namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r";
    const auto begin = text.find_first_not_of(kBlanks);
    // A line of blanks only must return here, since substr throws when given npos as its start.
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

}  // namespace

KeyFile parseKeyFile(std::string_view text) {
    KeyFile groups;
    // Points into `groups`. Map entries stay where they are as others are added, so it holds until
    // the next header changes it.
    std::map<std::string, std::string, std::less<>>* group = nullptr;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // A last line without a newline uses up the rest of the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // A lone "[" fails the second test, so the size is at least 2 and the subtraction below
        // cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            group = &groups[std::string(line.substr(1, line.size() - 2))];
            continue;
        }
        // The first "=" divides the line, so Exec=a=b gives the key Exec and the value a=b.
        const auto equals = line.find('=');
        if (group == nullptr || equals == std::string_view::npos) {
            continue;
        }
        // emplace leaves an existing key alone, which is what makes the first of a repeated key
        // count.
        group->emplace(std::string(trimmed(line.substr(0, equals))),
                       std::string(trimmed(line.substr(equals + 1))));
    }
    return groups;
}

std::optional<std::string> keyFileValue(const KeyFile& file, std::string_view group,
                                        std::string_view key) {
    const auto found = file.find(group);
    if (found == file.end()) {
        return std::nullopt;
    }
    const auto value = found->second.find(key);
    if (value == found->second.end()) {
        return std::nullopt;
    }
    return value->second;
}

}  // namespace nesk::platform
