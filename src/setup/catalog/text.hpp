// SPDX-License-Identifier: MIT
// Small text helpers the set-up commands share: trimming, counted nouns, safe excerpts, shell
// words and our own command lines.
#pragma once

#include "build_settings.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace nesk::setup {

// `text` without the blanks (spaces, tabs, line ends) at either end.
constexpr std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// "1 problem", "2 problems".
inline std::string plural(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Text from elsewhere is shown, not trusted: at most `limit` characters of printable ASCII.
inline std::string excerpt(std::string_view text, std::size_t limit = 120) {
    std::string shown;
    for (const unsigned char c : text.substr(0, limit)) {
        shown.push_back(c >= ' ' && c < 127 ? static_cast<char>(c) : '?');
    }
    if (text.size() > limit) {
        shown.append("...");
    }
    return shown;
}

// A word the shell reads back as exactly `text`, always in single quotes.
inline std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted.append(c == '\'' ? "'\\''" : std::string(1, c));
    }
    return quoted.append("'");
}

// `word` as one shell word: as it is when nothing in it is special, else in single quotes.
inline std::string shellWord(std::string_view word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789@%+=:,./_-{}") == std::string_view::npos;
    return plain ? std::string(word) : shellQuote(word);
}

// "nesk-bridge <words>": a command line of ours as messages quote it, or the prefix of a
// command's error line.
inline std::string ourCommand(std::string_view words = {}) {
    std::string line(settings::kProgramName);
    if (!words.empty()) {
        line.append(" ").append(words);
    }
    return line;
}

}  // namespace nesk::setup
