// SPDX-License-Identifier: MIT
// The floor of one pending append in the stores' format: read both files, parse them, append
// one record to each list, serialise them (the list file pretty-printed) and replace each file
// atomically. No locking, no duplicate test, no correctly rounded doubles: nothing a real
// implementation could do with less.
//
//   nesk-bench-store-floor CONTAINER URL
#include "pending_lists.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>

namespace json = boost::json;
using namespace nesk::bench;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The stored text parsed, or none when it is missing or not JSON. Values live in one arena
// that is never freed piecemeal: the process ends right after.
std::optional<json::value> load(const std::filesystem::path& file, std::size_t& bytes) {
    static json::monotonic_resource arena;
    const auto text = readWholeFile(file);
    if (!text) {
        return std::nullopt;
    }
    bytes = text->size();
    json::error_code ec;
    auto value = json::parse(*text, ec, &arena);
    if (ec) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: nesk-bench-store-floor CONTAINER URL\n", stderr);
        return 2;
    }
    const std::filesystem::path container = argv[1];
    const json::object record{{"url", argv[2]}, {"timestamp", now()}, {"action", "download"}};

    std::size_t bytes = 0;
    auto defaults = load(defaultsFile(container), bytes);
    if (!defaults || !defaults->is_object()) {
        defaults = json::object{};
    }
    auto& suite = defaults->get_object();
    if (!suite[kDefaultsKey].is_array()) {
        suite[kDefaultsKey] = json::array{};
    }
    suite[kDefaultsKey].get_array().push_back(record);
    if (!writeAtomically(defaultsFile(container), prettyJson(*defaults, bytes))) {
        return 1;
    }

    auto list = load(listFile(container), bytes);
    if (!list || !list->is_array()) {
        list = json::array{};
    }
    list->get_array().push_back(record);
    if (!writeAtomically(listFile(container), prettyJson(*list, bytes))) {
        return 1;
    }
    // Done, said the way the host says it: a byte on stdout, timed as the host's reply is.
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}
