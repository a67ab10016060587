// SPDX-License-Identifier: MIT
// The defaults suite as a JSON object file in the group's container, read once per handle.
// Keeps the names of the platform the logic was written for (UserDefaults, initWithSuiteName,
// objectForKey, setObjectForKey): docs/design.md, "Names kept from the platform".
#include "platform/services/user_defaults.hpp"

#include "build_settings.hpp"
#include "platform/logs/log.hpp"
#include "platform/services.hpp"
#include "platform/services/app_group_container.hpp"
#include "platform/services/clock.hpp"
#include "platform/system/file_store.hpp"
#include "platform/system/file_system.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace nesk::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDirectory = 0700;

// Which file a path named when it was read: a write by anyone replaces or changes it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};

    static std::optional<FileIdentity> of(const fs::path& file) {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0) {
            return std::nullopt;
        }
        return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    }
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

// What the suite's file held when it was read.
struct Snapshot {
    enum class State { missing, object, unreadable, notAnObject } state;
    JsonObject root;
    std::optional<FileIdentity> identity;  // none: the file cannot be told apart from a later one
};

// A handle reads the file once, and writes back what it read unless the file has changed since
// (then it reads it again first): a long list is parsed once per append, and a key someone else
// wrote meanwhile is still kept. Values are handed out, not copied.
class FileBackedDefaults final : public UserDefaults {
  public:
    explicit FileBackedDefaults(fs::path file) : file_(std::move(file)) {}

    std::optional<JsonValue> objectForKey(std::string_view key) override {
        if (handedOut_.contains(std::string(key))) {
            Snapshot fresh = read();
            JsonValue* value = fresh.root.if_contains(key);
            return value ? std::optional<JsonValue>(std::move(*value)) : std::nullopt;
        }
        if (!isCurrent()) {
            snapshot_ = read();
            handedOut_.clear();
        }
        JsonValue* value = snapshot_->root.if_contains(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        handedOut_.emplace(key);
        return std::move(*value);
    }

    std::optional<JsonArray> arrayForKey(std::string_view key) override {
        auto value = objectForKey(key);
        if (!value || !value->is_array()) {
            return std::nullopt;
        }
        return std::move(value->as_array());
    }

    bool setObjectForKey(JsonValue value, std::string_view key) override {
        Snapshot snapshot = snapshotToWriteOver(key);
        handedOut_.clear();
        snapshot_.reset();
        // Writing a fresh file over one that could not be read would drop its other keys.
        if (snapshot.state == Snapshot::State::unreadable) {
            return false;
        }
        snapshot.root[key] = std::move(value);
        const auto text = writeJsonPretty(snapshot.root);
        if (!text) {
            return false;
        }
        if (snapshot.state == Snapshot::State::notAnObject) {
            if (const auto notKept = setAsideUnreadable(file_, utcStamp(service<Clock>().now()))) {
                return false;
            }
        }
        if (const auto notWritten = writeWholeFileAtomically(file_, *text)) {
            return false;
        }
        snapshot.state = Snapshot::State::object;
        snapshot.identity = FileIdentity::of(file_);
        snapshot_ = std::move(snapshot);
        return true;
    }

  private:
    // The held snapshot while the file is still the one it was read from and nothing but `key`
    // was handed out of it; else the file as it is now.
    Snapshot snapshotToWriteOver(std::string_view key) {
        const bool onlyKeyHandedOut =
            handedOut_.empty() || (handedOut_.size() == 1 && *handedOut_.begin() == key);
        if (onlyKeyHandedOut && isCurrent()) {
            return std::move(*snapshot_);
        }
        return read();
    }

    // Whether the held snapshot is what the file holds now (a stat, not a read).
    bool isCurrent() const {
        return snapshot_ && snapshot_->identity && FileIdentity::of(file_) == snapshot_->identity;
    }

    Snapshot read() const {
        const auto before = FileIdentity::of(file_);
        std::error_code error;
        // Anything but a regular file of ours, one too large to hold, or one memory could not
        // hold this time, is unreadable: never written over.
        const auto text = readWholeFile(file_, error, kStoreFileRules);
        if (!text) {
            return {error == std::errc::no_such_file_or_directory ? Snapshot::State::missing
                                                                  : Snapshot::State::unreadable,
                    {},
                    std::nullopt};
        }
        // A file replaced while it was read gets no identity, so it is read again before a write.
        auto identity = FileIdentity::of(file_);
        if (!identity || !before || !(*identity == *before)) {
            identity.reset();
        }
        // The suite may hold a long list: its values live and go as one.
        auto parsed = readJson(*text, TopLevel::objectOrArray, makeDocumentArena());
        if (!parsed || !parsed->is_object()) {
            return {Snapshot::State::notAnObject, {}, identity};
        }
        return {Snapshot::State::object, std::move(parsed->as_object()), identity};
    }

    fs::path file_;
    std::optional<Snapshot> snapshot_;
    std::set<std::string, std::less<>> handedOut_;
};

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::initWithSuiteName(std::string_view suiteName) {
    if (!isSingleDirectoryName(suiteName)) {
        return nullptr;
    }
    const auto container =
        service<FileManager>().containerURLForSecurityApplicationGroupIdentifier(suiteName);
    return container ? inContainer(*container, suiteName) : nullptr;
}

std::shared_ptr<UserDefaults> UserDefaults::inContainer(const fs::path& container,
                                                        std::string_view suiteName) {
    if (!isSingleDirectoryName(suiteName)) {
        return nullptr;
    }
    const fs::path file = suiteFile(container, suiteName);
    const fs::path preferences = file.parent_path();
    if (makeDirectories(preferences, kPrivateDirectory)) {
        return nullptr;
    }
    if (!isOurPrivateDirectory(preferences)) {
        static const Logger logger(std::string(settings::kBundleIdentifier), "defaults");
        logger.error("Preferences folder is not a folder of ours; the suite is not used: %s",
                     preferences.string());
        return nullptr;
    }
    return std::make_shared<FileBackedDefaults>(file);
}

fs::path UserDefaults::suiteFile(const fs::path& container, std::string_view suiteName) {
    return container / "Preferences" / (std::string(suiteName) + ".json");
}

}  // namespace nesk::platform
