// SPDX-License-Identifier: MIT
// Which path install writes into manifests, what it warns about, and doctor's one command that
// repairs every manifest pointing elsewhere; the real binary, copied and linked in a temp home.
#include "build_settings.hpp"
#include "platform/text/json.hpp"
#include "support/extension_ids.hpp"
#include "support/files.hpp"
#include "support/no_system_manifests.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

namespace nesk::setup {
namespace {

namespace fs = std::filesystem;
using test::contentsOf;
using test::kChromiumId;
using test::kFirefoxId;
using test::writeFile;
using testing::HasSubstr;
using testing::Not;

const std::string kManifest = std::string(settings::kHostName) + ".json";

std::string manifestPath(const fs::path& manifest) {
    const auto value = platform::readJson(contentsOf(manifest));
    if (!value || !value->is_object() || !value->as_object().contains("path")) {
        ADD_FAILURE() << manifest << " has no path";
        return "";
    }
    return std::string(value->as_object().at("path").as_string());
}

// A release unpacked in a versioned folder, and a link to it in the user's bin on PATH, as
// people install by hand.
class HostPath : public testing::Test {
  protected:
    HostPath() {
        fs::create_directories(release.parent_path());
        fs::copy_file(NESK_BRIDGE_BINARY, release);
        fs::permissions(release, fs::perms(0755));
        fs::create_directories(home() / "bin");
        fs::create_symlink(release, link);
        fs::create_directories(home() / ".config/chromium");
    }
    const fs::path& home() const { return dir.path(); }
    test::EnvironmentChanges environment() const {
        return {{"HOME", home().string()},
                {"PATH", (home() / "bin").string() + ":/usr/bin:/bin"},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"DESTDIR", std::nullopt}};
    }
    // A shell line, so that a bare name is looked up on the PATH given here.
    test::CommandResult shell(const std::string& line) const {
        return runWithoutSystemManifests("/bin/sh", {"-c", line}, environment());
    }

    test::TempDir dir;
    const fs::path release = home() / "opt/nesk-0.1/nesk-bridge";
    const fs::path link = home() / "bin/nesk-bridge";
    const fs::path chromiumManifest = home() / ".config/chromium/NativeMessagingHosts" / kManifest;
    const std::string ids = " --extension-id " + std::string(kChromiumId);
};

TEST_F(HostPath, TheManifestNamesTheBinaryAsItIsRunWhenThatLasts) {
    fs::create_directories(home() / "links");
    fs::create_symlink(release, home() / "links/nesk");
    struct Case {
        std::string command;  // run by the shell
        fs::path written;
    };
    const Case cases[] = {
        // Found on PATH: the link, which an upgrade moves to the next version.
        {"nesk-bridge install" + ids, link},
        {link.string() + " install" + ids, link},
        // A link outside PATH is no place a person keeps: the binary itself.
        {(home() / "links/nesk").string() + " install" + ids, release},
        {release.string() + " install" + ids, release},
        {"nesk-bridge install --host-path /usr/local/bin/nesk-bridge" + ids,
         "/usr/local/bin/nesk-bridge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto result = shell(c.command);
        EXPECT_EQ(result.status, 0) << result.output << result.errors;
        EXPECT_EQ(manifestPath(chromiumManifest), c.written.string());
    }
    for (const std::string command : {"install", "manifest --family chromium"}) {
        EXPECT_THAT(
            shell("nesk-bridge " + command + " --host-path relative/nesk-bridge" + ids).errors,
            HasSubstr("--host-path needs an absolute path"))
            << command;
    }
}

TEST_F(HostPath, PlacesThatDoNotLastAreWarnedAbout) {
    const fs::path tree = home() / "src/build";
    fs::create_directories(tree / "bin");
    writeFile(tree / "CMakeCache.txt", "# a build tree\n");
    fs::copy_file(NESK_BRIDGE_BINARY, tree / "bin/nesk-bridge");
    fs::permissions(tree / "bin/nesk-bridge", fs::perms(0755));

    auto result = shell((tree / "bin/nesk-bridge").string() + " install" + ids);
    EXPECT_EQ(result.status, 0) << result.errors;  // a warning, not a refusal
    EXPECT_THAT(result.errors, HasSubstr("warning: " + (tree / "bin/nesk-bridge").string() +
                                         " is in a build tree (" + tree.string() + ")"));
    EXPECT_THAT(result.errors, HasSubstr("temporary folder"));
    EXPECT_EQ(manifestPath(chromiumManifest), (tree / "bin/nesk-bridge").string());

    // A lasting place outside any build tree draws no warning; a path with nothing there does.
    result = shell("nesk-bridge install --host-path /bin/sh" + ids);
    EXPECT_THAT(result.errors, Not(HasSubstr("warning")));
    result = shell("nesk-bridge install --host-path /nonexistent/nesk-bridge" + ids);
    EXPECT_THAT(result.errors, HasSubstr("warning: /nonexistent/nesk-bridge does not exist"));
}

// After an upgrade moved the binary, doctor prints one command; running it mends every
// manifest, and doctor is content afterwards.
TEST_F(HostPath, DoctorPrintsTheOneCommandThatRepairsEveryManifest) {
    fs::create_directories(home() / ".mozilla");
    ASSERT_EQ(
        shell(release.string() + " install" + ids + " --extension-id " + std::string(kFirefoxId))
            .status,
        0);
    // Firefox's manifest names a release since removed; Chromium's names the current one by
    // its versioned folder while the user runs it through the link.
    const fs::path firefoxManifest = home() / ".mozilla/native-messaging-hosts" / kManifest;
    std::string text = contentsOf(firefoxManifest);
    text.replace(text.find(release.string()), release.string().size(),
                 (home() / "opt/nesk-0.0/nesk-bridge").string());
    writeFile(firefoxManifest, text);

    const auto doctor = [&] {
        const auto result = shell("nesk-bridge doctor --json");
        const auto value = platform::readJson(result.output);
        EXPECT_TRUE(value && value->is_object()) << result.output << result.errors;
        std::map<std::string, JsonObject> checks;
        if (value && value->is_object()) {
            for (const auto& check : value->as_object().at("checks").as_array()) {
                checks[std::string(check.at("id").as_string())] = check.as_object();
            }
        }
        return checks;
    };
    auto checks = doctor();
    ASSERT_TRUE(checks.contains("repair"));
    EXPECT_THAT(std::string(checks["manifest:chromium"].at("detail").as_string()),
                HasSubstr("this binary by another path than " + link.string()));
    EXPECT_THAT(std::string(checks["manifest:firefox"].at("detail").as_string()),
                HasSubstr("which does not exist"));
    // Each mended manifest points at the one command, not at an install of its own.
    for (const auto* browser : {"manifest:chromium", "manifest:firefox"}) {
        EXPECT_THAT(std::string(checks[browser].at("hint").as_string()),
                    HasSubstr("one install command of the repair check"));
    }
    const std::string hint(checks["repair"].at("hint").as_string());
    const std::string prefix = "run: ";
    ASSERT_NE(hint.find(prefix), std::string::npos) << hint;
    const std::string command = hint.substr(hint.find(prefix) + prefix.size());
    // It carries over the ids the manifests allowed, less those the build allows by itself (a
    // packager's build may have been configured with these very ids).
    std::string carried;
    for (const auto& [builtIn, id] : {std::pair{settings::kChromiumExtensionIds, kChromiumId},
                                      std::pair{settings::kFirefoxExtensionIds, kFirefoxId}}) {
        if (!test::isBuiltIn(builtIn, id)) {
            carried += " --extension-id " + std::string(id);
        }
    }
    EXPECT_EQ(command, link.string() + " install --browser chromium --browser firefox" + carried);

    const auto repaired = shell(command);
    EXPECT_EQ(repaired.status, 0) << repaired.output << repaired.errors;
    EXPECT_EQ(manifestPath(chromiumManifest), link.string());
    EXPECT_EQ(manifestPath(firefoxManifest), link.string());
    checks = doctor();
    EXPECT_FALSE(checks.contains("repair"));
    EXPECT_EQ(checks["manifest:chromium"].at("status"), JsonValue("ok"));
    EXPECT_EQ(checks["manifest:firefox"].at("status"), JsonValue("ok"));
}

}  // namespace
}  // namespace nesk::setup
