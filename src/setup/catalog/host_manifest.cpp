// SPDX-License-Identifier: MIT
// Host manifests: their text, what lies at their place on disk, and the Flatpak wrapper script.
#include "setup/catalog/host_manifest.hpp"

#include "build_settings.hpp"
#include "platform/system/file_store.hpp"
#include "setup/catalog/text.hpp"

#include <algorithm>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChromiumOriginPrefix = "chrome-extension://";
// The line that tells our wrapper from a script of someone else's.
std::string wrapperMarker() {
    return "# " + ourCommand("flatpak wrapper");
}
constexpr std::string_view kWrapperExec = "exec flatpak-spawn --host ";

std::optional<std::string> shellUnquote(std::string_view word) {
    std::string text;
    while (!word.empty()) {
        if (word.starts_with("\\'")) {
            text.push_back('\'');
            word.remove_prefix(2);
            continue;
        }
        if (word.front() != '\'') {
            return std::nullopt;
        }
        const auto close = word.find('\'', 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        text.append(word.substr(1, close - 1));
        word.remove_prefix(close + 1);
    }
    return text;
}

}  // namespace

ExtensionIdKind classifyExtensionId(std::string_view id) {
    if (id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; })) {
        return ExtensionIdKind::chromium;
    }
    const bool printable =
        !id.empty() && std::ranges::all_of(id, [](unsigned char c) { return c > ' ' && c < 127; });
    if (printable && (id.find('@') != std::string_view::npos ||
                      (id.size() > 2 && id.front() == '{' && id.back() == '}'))) {
        return ExtensionIdKind::firefox;
    }
    return ExtensionIdKind::unrecognised;
}

std::string chromiumOrigin(std::string_view id) {
    return std::string(kChromiumOriginPrefix).append(id).append("/");
}

std::optional<std::string_view> idOfChromiumOrigin(std::string_view origin) {
    if (!origin.starts_with(kChromiumOriginPrefix) || !origin.ends_with('/')) {
        return std::nullopt;
    }
    const auto id = origin.substr(kChromiumOriginPrefix.size(),
                                  origin.size() - kChromiumOriginPrefix.size() - 1);
    if (classifyExtensionId(id) != ExtensionIdKind::chromium) {
        return std::nullopt;
    }
    return id;
}

std::vector<std::string> splitIdList(std::string_view list) {
    std::vector<std::string> ids;
    while (!list.empty()) {
        const auto end = list.find(';');
        const auto id = trimBlanks(list.substr(0, end));
        if (!id.empty()) {
            ids.emplace_back(id);
        }
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
    return ids;
}

std::string_view allowedListKey(BrowserFamily family) {
    return family == BrowserFamily::chromium ? "allowed_origins" : "allowed_extensions";
}

JsonObject manifestJson(const HostManifest& manifest) {
    JsonArray allowed;
    for (const auto& id : manifest.extensionIds) {
        allowed.emplace_back(manifest.family == BrowserFamily::chromium ? chromiumOrigin(id) : id);
    }
    JsonObject object;
    object["name"] = settings::kHostName;
    object["description"] = "Nesk download manager: hands downloads from the browser to Nesk";
    object["path"] = manifest.path;
    object["type"] = "stdio";
    object[allowedListKey(manifest.family)] = std::move(allowed);
    return object;
}

std::optional<std::string> manifestText(const HostManifest& manifest) {
    auto text = platform::writeJsonPretty(manifestJson(manifest));
    if (text) {
        text->push_back('\n');
    }
    return text;
}

ExistingManifest inspectManifest(const fs::path& path) {
    ExistingManifest existing;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return existing;
    }
    const auto text = platform::readWholeFile(path, ec);
    if (!text) {
        existing.state = ExistingManifest::State::unreadable;
        existing.detail = ec.message();
        return existing;
    }
    const auto value = platform::readJson(*text);
    if (!value || !value->is_object()) {
        existing.state = ExistingManifest::State::invalid;
        existing.detail = "not a JSON object";
        return existing;
    }
    existing.object = value->as_object();
    const auto* name = existing.object->if_contains("name");
    const bool ours =
        name != nullptr && name->is_string() && name->as_string() == settings::kHostName;
    existing.state = ours ? ExistingManifest::State::ours : ExistingManifest::State::foreign;
    if (!ours) {
        existing.detail = name != nullptr && name->is_string()
                              ? "its name is \"" + std::string(name->as_string()) + "\""
                              : "it has no name";
    }
    return existing;
}

std::string wrapperScript(const fs::path& target) {
    std::string script = "#!/bin/sh\n";
    script.append(wrapperMarker()).append(": written by " + ourCommand("install") + ".\n");
    script.append(
        "# The browser's sandbox cannot run the host; flatpak-spawn starts it outside.\n");
    script.append(kWrapperExec).append(shellQuote(target.string())).append(" \"$@\"\n");
    return script;
}

std::optional<fs::path> wrapperTarget(std::string_view script) {
    if (script.find(wrapperMarker()) == std::string_view::npos) {
        return std::nullopt;
    }
    const auto start = script.find(kWrapperExec);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    auto line = script.substr(start + kWrapperExec.size());
    line = line.substr(0, line.find('\n'));
    if (!line.ends_with(" \"$@\"")) {
        return std::nullopt;
    }
    const auto target = shellUnquote(line.substr(0, line.size() - 5));
    if (!target) {
        return std::nullopt;
    }
    return fs::path(*target);
}

}  // namespace nesk::setup
