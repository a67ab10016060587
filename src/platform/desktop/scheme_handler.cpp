// SPDX-License-Identifier: MIT
// Finding the handler of x-scheme-handler/<scheme>: the desktop's own query, else the XDG
// MIME-applications rules over mimeapps.list and the desktop files (scheme_handler_files.cpp).
#include "platform/desktop/scheme_handler.hpp"

#include "platform/desktop/scheme_handler_files.hpp"
#include "platform/system/file_system.hpp"
#include "platform/system/piped_child.hpp"

#include <cctype>
#include <string>

namespace nesk::platform {
namespace {

// The answer is one desktop id; output far larger than that is not an answer.
constexpr std::size_t kLargestAnswer = 1024 * 1024;

// xdg-mime's answer: the first line of its output, trimmed; none when it could not be run or
// did not finish in time.
std::optional<std::string> askXdgMime(const std::string& type, std::chrono::milliseconds limit) {
    const auto program = findOnPath("xdg-mime");
    if (!program) {
        return std::nullopt;
    }
    std::error_code error;
    auto child = PipedChild::start(*program, {"query", "default", type}, "/", error);
    if (!child) {
        return std::nullopt;
    }
    child->closeInput();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    for (;;) {
        auto chunk = child->readOutput(deadline);
        if (chunk.kind == PipedChild::OutputChunk::Kind::timedOut) {
            return std::nullopt;
        }
        if (chunk.kind == PipedChild::OutputChunk::Kind::ended) {
            break;
        }
        output += chunk.bytes;
        if (output.size() > kLargestAnswer) {
            return std::nullopt;
        }
    }
    std::string_view line(output);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.remove_suffix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
        line.remove_prefix(1);
    }
    return std::string(line);
}

}  // namespace

std::string schemeMimeType(std::string_view scheme) {
    std::string type = "x-scheme-handler/";
    for (const unsigned char c : scheme) {
        type.push_back(static_cast<char>(std::tolower(c)));
    }
    return type;
}

namespace {

// What xdg-mime's answer names. It names an entry in a subfolder by its file name, not by its
// id (vendor/nesk.desktop is vendor-nesk.desktop): the files' own rules find that one.
void takeXdgMimeAnswer(const std::string& type, std::string_view scheme, const std::string& answer,
                       SchemeHandlerLookup& lookup) {
    lookup.source = SchemeHandlerSource::xdgMime;
    if (answer.empty()) {
        return;
    }
    lookup.handler = describedHandler(type, answer);
    if (!lookup.handler->entryFile) {
        if (auto byFiles = schemeHandlerFromDesktopFiles(scheme)) {
            lookup.handler = std::move(byFiles);
            lookup.source = SchemeHandlerSource::desktopFiles;
        }
    }
}

}  // namespace

SchemeHandlerLookup lookUpSchemeHandler(std::string_view scheme, std::chrono::milliseconds limit) {
    const std::string type = schemeMimeType(scheme);
    SchemeHandlerLookup lookup;
    if (const auto answer = askXdgMime(type, limit)) {
        takeXdgMimeAnswer(type, scheme, *answer, lookup);
    } else {
        lookup.source = SchemeHandlerSource::desktopFiles;
        lookup.handler = schemeHandlerFromDesktopFiles(scheme);
    }
    // xdg-mime's "none" is the desktop's own answer; the files' rules may have passed over an
    // entry that cannot start.
    if (!lookup.handler && lookup.source == SchemeHandlerSource::desktopFiles) {
        lookup.unlaunchable = schemeHandlerCandidate(scheme);
    }
    return lookup;
}

}  // namespace nesk::platform
