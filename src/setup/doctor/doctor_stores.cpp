// SPDX-License-Identifier: MIT
// Doctor's look at the pending-download container and its two stores, found by the product's
// own rules and read as the Nesk application would read them.
#include "setup/doctor/doctor_stores.hpp"

#include "build_settings.hpp"
#include "fallback/pending_download_queue.hpp"
#include "platform/services/app_group_container.hpp"
#include "platform/services/user_defaults.hpp"
#include "platform/system/file_store.hpp"
#include "platform/system/file_system.hpp"
#include "platform/system/xdg_dirs.hpp"
#include "platform/text/json.hpp"
#include "setup/catalog/file_checks.hpp"
#include "setup/catalog/text.hpp"

#include <cstdio>
#include <string>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

// A store's records: none when its text is not a JSON array of objects.
std::optional<std::size_t> countRecords(const JsonValue& value) {
    const auto* array = value.if_array();
    if (array == nullptr) {
        return std::nullopt;
    }
    for (const auto& element : *array) {
        if (!element.is_object()) {
            return std::nullopt;
        }
    }
    return array->size();
}

// The file holds the list itself; the defaults file an object with the list under its key.
enum class StoreShape { list, defaults };

void checkStore(CheckList& checks, std::string id, std::string subject, const fs::path& path,
                StoreShape storeShape) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        checks.add(std::move(id), CheckStatus::note, std::move(subject),
                   path.string() + " does not exist yet: no download has been queued");
        return;
    }
    const auto text = platform::readWholeFile(path, ec);
    if (!text) {
        checks.add(std::move(id), CheckStatus::problem, std::move(subject),
                   path.string() + " cannot be read (" + ec.message() + ")",
                   ec == std::errc::is_a_directory
                       ? "move it away"
                       : "make it readable: chmod u+rw " + path.string());
        return;
    }
    const auto value = platform::readJson(*text);
    std::optional<std::size_t> count;
    std::string shape = "a JSON list of records";
    if (storeShape == StoreShape::defaults) {
        shape = "a JSON object with a \"" + std::string(fallback::kPendingDownloadsKey) +
                "\" list of records";
        if (value && value->is_object()) {
            const auto* list = value->as_object().if_contains(fallback::kPendingDownloadsKey);
            count = list == nullptr ? std::optional<std::size_t>(0) : countRecords(*list);
        }
    } else if (value) {
        count = countRecords(*value);
    }
    if (!count) {
        checks.add(std::move(id), CheckStatus::problem, std::move(subject),
                   path.string() + " is not " + shape +
                       ", so its entries are lost to the Nesk "
                       "application",
                   "move it away; the next queued download starts a new list");
        return;
    }
    std::string detail =
        path.string() + " holds " + plural(*count, "pending download", "pending downloads");
    if (!setup::mayAccess(path, setup::Access::write)) {
        checks.add(std::move(id), CheckStatus::note, std::move(subject),
                   detail + "; it is read-only, so the Nesk application may not clear it",
                   "chmod u+w " + path.string());
        return;
    }
    checks.add(std::move(id), CheckStatus::ok, std::move(subject), detail);
}

// The container itself; false when there is nothing in it to look at.
bool checkContainer(CheckList& checks, const fs::path& dataHome, const fs::path& container,
                    const std::string& subject) {
    const auto info = setup::entryStatus(container);
    if (!info) {
        checks.add(
            "container", CheckStatus::note, subject,
            container.string() + " does not exist yet; it is made when a download is queued");
        return false;
    }
    std::error_code error;
    if (fs::is_symlink(container, error)) {
        // The host opens the container without following a link, so that no one can point
        // the pending list elsewhere; a folder moved to another disk belongs one level up.
        checks.add(
            "container", CheckStatus::problem, subject,
            container.string() +
                " is a symbolic link, which the host does not follow, "
                "so no download can be queued",
            "put the folder itself there (a link may stand for " + dataHome.string() + " instead)");
        return false;
    }
    if (!info->directory) {
        checks.add("container", CheckStatus::problem, subject,
                   container.string() + " is not a directory, so no download can be queued",
                   "move it away");
        return false;
    }
    using enum setup::Access;
    if (!setup::mayAccess(container, read | write | execute)) {
        checks.add("container", CheckStatus::problem, subject,
                   container.string() + " is not readable and writable by you",
                   "chmod u+rwx " + container.string() + " (and check its owner)");
    } else {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info->permissions));
        checks.add("container", CheckStatus::ok, subject,
                   container.string() + " (mode " + mode + ")");
    }
    return true;
}

}  // namespace

void checkStores(CheckList& checks) {
    // The product's own rule for where its container is.
    const std::optional<fs::path> dataHome = platform::dataHome();
    const std::string subject = "pending downloads";
    if (!dataHome) {
        checks.add("container", CheckStatus::problem, subject,
                   "neither XDG_DATA_HOME nor HOME is an absolute path, so a download the server "
                   "cannot take cannot be recorded",
                   "start the browser with HOME set");
        return;
    }
    if (platform::writableByAnotherUser(*dataHome)) {
        checks.add("dataHome", CheckStatus::problem, subject,
                   dataHome->string() +
                       " may be written by another user, who could swap the container for a "
                       "link into their own folder; no download is queued there",
                   "chmod go-w " + dataHome->string() + " (and check its owner)");
        return;
    }
    const fs::path container = platform::appGroupContainerIn(*dataHome);
    if (!checkContainer(checks, *dataHome, container, subject)) {
        return;
    }
    checkStore(checks, "pendingFile", "pending list file",
               container / fallback::kPendingDownloadsFileName, StoreShape::list);
    checkStore(checks, "defaults", "pending list defaults",
               platform::UserDefaults::suiteFile(container, settings::kAppGroupIdentifier),
               StoreShape::defaults);
}

}  // namespace nesk::setup
