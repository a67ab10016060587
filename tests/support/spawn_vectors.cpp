#include "support/spawn_vectors.hpp"

#include <string_view>

extern char** environ;

namespace nesk::test {

CStringArray::CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& text : strings_) {
        pointers_.push_back(text.data());
    }
    pointers_.push_back(nullptr);
}

CStringArray argumentVector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    return CStringArray(std::move(strings));
}

CStringArray environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            merged[key] = *value;
        } else {
            merged.erase(key);
        }
    }
    std::vector<std::string> strings;
    for (const auto& [key, value] : merged) {
        strings.push_back(key + "=" + value);
    }
    return CStringArray(std::move(strings));
}

}  // namespace nesk::test
