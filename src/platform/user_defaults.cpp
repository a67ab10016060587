#include "platform/user_defaults.hpp"

#include "platform/app_group_container.hpp"
#include "platform/file_store.hpp"
#include "platform/services.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace nesk::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDirectory = 0700;

// What the suite's file holds right now.
struct Snapshot {
    enum class State { missing, object, unreadable, notAnObject } state;
    JsonObject root;
};

class FileBackedDefaults final : public UserDefaults {
  public:
    explicit FileBackedDefaults(fs::path file) : file_(std::move(file)) {}

    std::optional<JsonValue> objectForKey(std::string_view key) override {
        Snapshot snapshot = read();
        if (const JsonValue* value = snapshot.root.if_contains(key)) {
            return *value;
        }
        return std::nullopt;
    }

    std::optional<JsonArray> arrayForKey(std::string_view key) override {
        auto value = objectForKey(key);
        if (!value || !value->is_array()) {
            return std::nullopt;
        }
        return std::move(value->as_array());
    }

    bool setObjectForKey(const JsonValue& value, std::string_view key) override {
        Snapshot snapshot = read();
        // Writing a fresh file over one that could not be read would drop its other keys.
        if (snapshot.state == Snapshot::State::unreadable) {
            return false;
        }
        snapshot.root[key] = value;
        const auto text = writeJsonPretty(snapshot.root);
        if (!text) {
            return false;
        }
        if (snapshot.state == Snapshot::State::notAnObject && !setAsideUnreadable(file_)) {
            return false;
        }
        return writeWholeFileAtomically(file_, *text);
    }

  private:
    Snapshot read() const {
        std::error_code error;
        const auto text = readWholeFile(file_, error);
        if (!text) {
            return {error == std::errc::no_such_file_or_directory ? Snapshot::State::missing
                                                                  : Snapshot::State::unreadable,
                    {}};
        }
        auto parsed = readJson(*text);
        if (!parsed || !parsed->is_object()) {
            return {Snapshot::State::notAnObject, {}};
        }
        return {Snapshot::State::object, std::move(parsed->as_object())};
    }

    fs::path file_;
};

bool isUsableSuiteName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::initWithSuiteName(std::string_view suiteName) {
    if (!isUsableSuiteName(suiteName)) {
        return nullptr;
    }
    const auto container =
        service<FileManager>().containerURLForSecurityApplicationGroupIdentifier(suiteName);
    if (!container) {
        return nullptr;
    }
    const fs::path preferences = *container / "Preferences";
    if (::mkdir(preferences.c_str(), kPrivateDirectory) != 0 && errno != EEXIST) {
        return nullptr;
    }
    struct stat status {};
    if (::stat(preferences.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return nullptr;
    }
    return std::make_shared<FileBackedDefaults>(preferences / (std::string(suiteName) + ".json"));
}

}  // namespace nesk::platform
