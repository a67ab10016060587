// SPDX-License-Identifier: MIT
#include "support/pending_stores.hpp"

#include "build_settings.hpp"
#include "fallback/pending_download_queue.hpp"
#include "support/files.hpp"

namespace nesk::test {

namespace {

std::optional<JsonArray> asList(const std::optional<JsonValue>& value) {
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    return value->get_array();
}

}  // namespace

PendingStores::PendingStores(const std::filesystem::path& dataHome)
    : container(dataHome / settings::kAppGroupIdentifier),
      listFile(container / fallback::kPendingDownloadsFileName),
      defaultsFile(container / "Preferences" /
                   (std::string(settings::kAppGroupIdentifier) + ".json")) {}

std::optional<JsonArray> PendingStores::fileList() const {
    return asList(platform::readJson(contentsOf(listFile)));
}

std::optional<JsonArray> PendingStores::defaultsList() const {
    const auto root = platform::readJson(contentsOf(defaultsFile));
    if (!root || !root->is_object()) {
        return std::nullopt;
    }
    const JsonValue* list = root->get_object().if_contains(fallback::kPendingDownloadsKey);
    return list ? asList(*list) : std::nullopt;
}

std::vector<std::string> urlsOf(const JsonArray& list) {
    std::vector<std::string> urls;
    urls.reserve(list.size());
    for (const auto& entry : list) {
        const JsonValue* url = entry.is_object() ? entry.get_object().if_contains("url") : nullptr;
        urls.push_back(url && url->is_string() ? std::string(url->get_string()) : "");
    }
    return urls;
}

}  // namespace nesk::test
