// SPDX-License-Identifier: MIT
// The app-group container, the file store and the defaults suite on real files.
#include "build_settings.hpp"
#include "platform/services/app_group_container.hpp"
#include "platform/services/user_defaults.hpp"
#include "platform/system/file_store.hpp"
#include "platform/text/json.hpp"
#include "support/files.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace nesk::platform {
namespace {

namespace fs = std::filesystem;
using test::contentsOf;
using test::modeOf;
using test::ScopedEnvVar;
using test::TempDir;
using test::writeFile;

const std::string kGroup(settings::kAppGroupIdentifier);

// Names in `directory` that begin with `prefix`.
std::set<std::string> namesStartingWith(const fs::path& directory, const std::string& prefix) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) {
            names.insert(name);
        }
    }
    return names;
}

std::optional<fs::path> container() {
    return FileManager::systemDefault().containerURLForSecurityApplicationGroupIdentifier(kGroup);
}

// A container opened once is written inside the directory that was checked, even when its name
// has since been given to a symlink into another folder (as another user could, where they may
// write in the data home); the name is seen no longer to be ours, and a symlink, another
// user's folder or a file is refused at the opening.
TEST(AppGroupContainer, WhatIsDoneInsideAnOpenedContainerStaysInIt) {
    TempDir temp;
    const fs::path container = temp.path() / "group";
    fs::create_directories(container);
    const auto opened = OpenContainer::open(container);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->stillNamedBy(container));

    fs::rename(container, temp.path() / "moved");
    fs::create_directories(temp.path() / "theirs");
    fs::create_directory_symlink(temp.path() / "theirs", container);
    EXPECT_FALSE(opened->stillNamedBy(container));
    EXPECT_FALSE(writeWholeFileAtomically(opened->inside() / "list.json", "[]"));
    EXPECT_EQ(contentsOf(temp.path() / "moved" / "list.json"), "[]");
    EXPECT_TRUE(fs::is_empty(temp.path() / "theirs"));

    struct Case {
        const char* what;
        fs::path path;
    };
    writeFile(temp.path() / "a-file", "");
    fs::path foreign = temp.path() / "foreign";
    fs::create_directories(foreign);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    } else {
        foreign = "/";
    }
    const Case refused[] = {
        {"a symlink", container}, {"a file", temp.path() / "a-file"}, {"another user's", foreign}};
    for (const auto& c : refused) {
        EXPECT_FALSE(OpenContainer::open(c.path)) << c.what;
    }
}

TEST(AppGroupContainer, LocationFollowsXdgDataHomeThenHome) {
    TempDir temp;
    const std::string xdg = (temp.path() / "xdg").string();
    const std::string home = (temp.path() / "home").string();
    struct Case {
        std::optional<std::string> xdgDataHome;
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {xdg, home, fs::path(xdg) / kGroup},
        {std::nullopt, home, fs::path(home) / ".local/share" / kGroup},
        {"", home, fs::path(home) / ".local/share" / kGroup},
        {"relative/data", home, fs::path(home) / ".local/share" / kGroup},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "relative-home", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnvVar xdgEnv("XDG_DATA_HOME", c.xdgDataHome);
        ScopedEnvVar homeEnv("HOME", c.home);
        const auto found = container();
        ASSERT_EQ(found, c.expected) << c.xdgDataHome.value_or("(unset)");
        if (found) {
            EXPECT_TRUE(fs::is_directory(*found));
            EXPECT_EQ(modeOf(*found), 0700u);
        }
    }
    // Levels it had to make are private too.
    EXPECT_EQ(modeOf(fs::path(home) / ".local"), 0700u);
}

TEST(AppGroupContainer, ExistingContainerIsTightenedAndAFileInItsPlaceGivesNone) {
    TempDir temp;
    ScopedEnvVar xdgEnv("XDG_DATA_HOME", temp.path().string());
    const fs::path expected = temp.path() / kGroup;
    fs::create_directory(expected);
    ::chmod(expected.c_str(), 0755);
    EXPECT_EQ(container(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);

    fs::remove(expected);
    writeFile(expected, "not a directory");
    EXPECT_EQ(container(), std::nullopt);
}

TEST(FileStore, AtomicWriteReplacesTheWholeFilePrivatelyAndLeavesNothingBehind) {
    TempDir temp;
    const fs::path file = temp.path() / "list.json";
    writeFile(file, "an old and much longer content than the new one");
    ::chmod(file.c_str(), 0644);

    ASSERT_EQ(writeWholeFileAtomically(file, std::string("new\0bytes", 9)), std::error_code());
    EXPECT_EQ(contentsOf(file), std::string("new\0bytes", 9));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(namesStartingWith(temp.path(), ""), std::set<std::string>{"list.json"});

    EXPECT_EQ(writeWholeFileAtomically(temp.path() / "missing" / "list.json", "x"),
              std::errc::no_such_file_or_directory);
}

TEST(FileStore, ReadTellsMissingFromUnreadable) {
    TempDir temp;
    std::error_code error;
    EXPECT_FALSE(readWholeFile(temp.path() / "missing", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);

    EXPECT_FALSE(readWholeFile(temp.path(), error));
    EXPECT_TRUE(error);
    EXPECT_NE(error, std::errc::no_such_file_or_directory);

    const std::string big(200 * 1024, 'x');
    writeFile(temp.path() / "big", big);
    EXPECT_EQ(readWholeFile(temp.path() / "big", error), big);
    EXPECT_FALSE(error);
}

TEST(FileStore, OnlyRegularFilesWithinTheRulesAreRead) {
    TempDir temp;
    const fs::path fifo = temp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", temp.path() / "zero");
    // Another user's file: as root, one given to nobody; else root's own.
    fs::path theirs = "/etc/passwd";
    if (::geteuid() == 0) {
        theirs = temp.path() / "theirs";
        writeFile(theirs, "their url");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    fs::create_symlink(theirs, temp.path() / "foreign");
    writeFile(temp.path() / "eleven", "eleven byte");
    fs::create_symlink(temp.path() / "eleven", temp.path() / "own-link");
    struct Case {
        const char* name;
        FileReadRules rules;
        std::error_code expected;
    };
    const FileReadRules tenBytes{.largest = 10};
    const Case cases[] = {
        {"fifo", {}, FileRefusal::notARegularFile},  // would block for ever if opened plainly
        {"zero", {}, FileRefusal::notARegularFile},
        {"foreign", {}, {}},
        {"foreign", kStoreFileRules, FileRefusal::notOurs},
        {"eleven", tenBytes, FileRefusal::tooLarge},
        {"eleven", FileReadRules{.largest = 11}, {}},
        {"own-link", kStoreFileRules, {}},
    };
    for (const auto& c : cases) {
        std::error_code error;
        const auto text = readWholeFile(temp.path() / c.name, error, c.rules);
        EXPECT_EQ(error, c.expected) << c.name << ": " << error.message();
        EXPECT_EQ(text.has_value(), !c.expected) << c.name;
    }
}

TEST(FileStore, StaleTemporariesOfTheFileAreSweptAndNothingElse) {
    TempDir temp;
    const fs::path file = temp.path() / "list.json";
    writeFile(file, "the list");
    const auto age = [&](const std::string& name, std::chrono::seconds by) {
        const fs::path path = temp.path() / name;
        fs::last_write_time(path, fs::last_write_time(path) - by);
    };
    for (const std::string name : {".list.json.tmp-AbC123", ".list.json.tmp-fresh1",
                                   ".list.json.tmp-toolong", ".other.json.tmp-AbC123"}) {
        writeFile(temp.path() / name, "copy");
    }
    fs::create_directory(temp.path() / ".list.json.tmp-dir123");
    for (const std::string name : {".list.json.tmp-AbC123", ".list.json.tmp-toolong",
                                   ".other.json.tmp-AbC123", ".list.json.tmp-dir123"}) {
        age(name, std::chrono::minutes(5));
    }
    age("list.json", std::chrono::minutes(5));

    sweepStaleTemporaries(file, std::chrono::seconds(60));
    EXPECT_EQ(namesStartingWith(temp.path(), ""),
              (std::set<std::string>{"list.json", ".list.json.tmp-fresh1", ".list.json.tmp-toolong",
                                     ".other.json.tmp-AbC123", ".list.json.tmp-dir123"}));
}

TEST(FileStore, SetAsideKeepsEveryVersionAndReplacesNothing) {
    TempDir temp;
    const fs::path file = temp.path() / "list.json";
    writeFile(file, "first bad");
    // One stamp for both: the second must not replace the first.
    constexpr std::string_view stamp = "20240101T000000Z";
    ASSERT_EQ(setAsideUnreadable(file, stamp), std::error_code());
    ASSERT_EQ(writeWholeFileAtomically(file, "second bad"), std::error_code());
    ASSERT_EQ(setAsideUnreadable(file, stamp), std::error_code());

    const auto asides = namesStartingWith(temp.path(), "list.json.unreadable-");
    ASSERT_EQ(asides.size(), 2u);
    std::set<std::string> kept;
    for (const auto& name : asides) {
        EXPECT_EQ(name.size() >= std::string("list.json.unreadable-20240101T000000Z").size(), true)
            << name;
        kept.insert(contentsOf(temp.path() / name));
        EXPECT_EQ(modeOf(temp.path() / name), 0600u);
    }
    EXPECT_EQ(kept, (std::set<std::string>{"first bad", "second bad"}));

    // A directory where the file should be is moved aside whole.
    const fs::path blocked = temp.path() / "blocked.json";
    fs::create_directory(blocked);
    writeFile(blocked / "inside", "kept");
    ASSERT_EQ(setAsideUnreadable(blocked, stamp), std::error_code());
    const auto movedAside = namesStartingWith(temp.path(), "blocked.json.unreadable-");
    ASSERT_EQ(movedAside.size(), 1u);
    EXPECT_EQ(contentsOf(temp.path() / *movedAside.begin() / "inside"), "kept");
    EXPECT_FALSE(fs::exists(blocked));
}

class UserDefaultsTest : public ::testing::Test {
  protected:
    TempDir temp;
    ScopedEnvVar xdgEnv{"XDG_DATA_HOME", temp.path().string()};
    fs::path preferences = temp.path() / kGroup / "Preferences";
    fs::path suiteFile = preferences / (kGroup + ".json");

    std::shared_ptr<UserDefaults> open() { return UserDefaults::initWithSuiteName(kGroup); }

    JsonObject storedRoot() {
        auto parsed = readJson(contentsOf(suiteFile));
        EXPECT_TRUE(parsed && parsed->is_object()) << contentsOf(suiteFile);
        return parsed && parsed->is_object() ? parsed->as_object() : JsonObject{};
    }
};

TEST_F(UserDefaultsTest, SettingOneKeyKeepsEveryOtherKeyExactly) {
    auto defaults = open();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->arrayForKey("list"), std::nullopt);
    // Created on first write, private.
    ASSERT_TRUE(defaults->setObjectForKey(JsonArray{1}, "list"));
    EXPECT_EQ(modeOf(preferences), 0700u);
    EXPECT_EQ(modeOf(suiteFile), 0600u);

    writeFile(
        suiteFile,
        R"({"first": 1700000000.1234567, "list": "not an array", "last": [true, null, 18446744073709551615]})");
    EXPECT_EQ(defaults->arrayForKey("list"), std::nullopt);
    EXPECT_EQ(defaults->objectForKey("list"), JsonValue("not an array"));

    ASSERT_TRUE(defaults->setObjectForKey(JsonArray{JsonObject{{"url", "u"}}}, "list"));
    const JsonObject root = storedRoot();
    ASSERT_EQ(root.size(), 3u);
    auto it = root.begin();
    EXPECT_EQ(it->key(), "first");
    EXPECT_EQ(it->value(), JsonValue(1700000000.1234567));
    EXPECT_EQ((++it)->key(), "list");
    EXPECT_EQ((++it)->key(), "last");
    EXPECT_EQ(writeJson(it->value()), "[true,null,18446744073709551615]");
    EXPECT_EQ(defaults->arrayForKey("list"), (JsonArray{JsonObject{{"url", "u"}}}));
}

TEST_F(UserDefaultsTest, AFileThatIsNotAnObjectIsSetAsideBeforeTheWrite) {
    for (const std::string bad : {"not json", "[1, 2]", "42", "", "{\"a\": 1,}"}) {
        auto defaults = open();
        ASSERT_TRUE(defaults);
        fs::remove_all(preferences);
        fs::create_directory(preferences);
        writeFile(suiteFile, bad);
        EXPECT_EQ(defaults->objectForKey("k"), std::nullopt);

        ASSERT_TRUE(defaults->setObjectForKey(JsonValue("v"), "k")) << bad;
        EXPECT_EQ(storedRoot(), (JsonObject{{"k", "v"}}));
        const auto asides = namesStartingWith(preferences, kGroup + ".json.unreadable-");
        ASSERT_EQ(asides.size(), 1u) << bad;
        EXPECT_EQ(contentsOf(preferences / *asides.begin()), bad);
    }
}

TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    auto defaults = open();
    ASSERT_TRUE(defaults);
    fs::create_directory(suiteFile);  // reading it fails, not with "missing"
    writeFile(suiteFile / "keep", "me");
    EXPECT_EQ(defaults->objectForKey("k"), std::nullopt);
    EXPECT_FALSE(defaults->setObjectForKey(JsonValue("v"), "k"));
    EXPECT_EQ(contentsOf(suiteFile / "keep"), "me");
    EXPECT_EQ(namesStartingWith(preferences, kGroup + ".json"),
              std::set<std::string>{kGroup + ".json"});
}

TEST_F(UserDefaultsTest, SuiteIsRefusedWithoutAContainerOrPreferencesDirectory) {
    {
        ScopedEnvVar noXdg("XDG_DATA_HOME", std::nullopt);
        ScopedEnvVar noHome("HOME", std::nullopt);
        EXPECT_FALSE(open());
    }
    fs::create_directories(temp.path() / kGroup);
    writeFile(preferences, "a file where the directory goes");
    EXPECT_FALSE(open());
    EXPECT_FALSE(UserDefaults::initWithSuiteName("../escape"));
}

}  // namespace
}  // namespace nesk::platform
