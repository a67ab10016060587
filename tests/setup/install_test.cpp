// SPDX-License-Identifier: MIT
// `nesk-bridge install` and `uninstall`, run as the real binary against a home in a temp dir.
#include "build_settings.hpp"
#include "platform/text/json.hpp"
#include "setup/catalog/flatpak_app.hpp"
#include "support/bridge_process.hpp"
#include "support/child_process.hpp"
#include "support/extension_ids.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace nesk::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::contentsOf;
using test::kChromiumId;
using test::kFirefoxId;
using test::modeOf;
using test::writeFile;
using testing::HasSubstr;
using testing::Not;

const std::string kManifest = std::string(settings::kHostName) + ".json";
const std::string kWrapper = std::string(settings::kHostName) + "-flatpak.sh";
// The copy of the host a Flatpak runs inside its sandbox, below the app's own folder.
const std::string kHostCopy = "nesk-bridge/nesk-bridge";
// A build with shared libraries cannot run on an app's runtime: install then takes the wrapper.
const bool kInsideSandbox = isStaticExecutable(NESK_BRIDGE_BINARY);
const std::string kContainerOverride = "flatpak override --user --filesystem=~/.local/share/" +
                                       std::string(settings::kAppGroupIdentifier);

JsonObject readManifest(const fs::path& path) {
    auto value = platform::readJson(contentsOf(path));
    if (!value || !value->is_object()) {
        ADD_FAILURE() << path << " is not a JSON object";
        return {};
    }
    return value->as_object();
}

class Install : public testing::Test {
  protected:
    const fs::path& home() const { return dir.path(); }

    test::EnvironmentChanges environment() const {
        return {{"HOME", home().string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},
                {"DESTDIR", std::nullopt}};
    }
    test::CommandResult run(std::vector<std::string> args,
                            test::EnvironmentChanges changes = {}) const {
        auto env = environment();
        for (auto& [key, value] : changes) {
            env[key] = value;
        }
        return test::runBridge(std::move(args), env);
    }
    // install with one id of each family, then the extra arguments.
    test::CommandResult install(std::vector<std::string> extra = {},
                                test::EnvironmentChanges changes = {}) const {
        std::vector<std::string> args{"install", "--extension-id", kChromiumId, "--extension-id",
                                      kFirefoxId};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(std::move(args), std::move(changes));
    }
    void present(const std::vector<std::string>& dirs) const {
        for (const auto& relative : dirs) {
            fs::create_directories(home() / relative);
        }
    }
    // Every regular file below the home, relative to it.
    std::set<std::string> files() const {
        std::set<std::string> found;
        for (const auto& item : fs::recursive_directory_iterator(home())) {
            if (item.is_regular_file()) {
                found.insert(fs::relative(item.path(), home()).string());
            }
        }
        return found;
    }
    // Every path below the home with its mode, so that any change shows.
    std::map<std::string, unsigned> tree() const {
        std::map<std::string, unsigned> found;
        for (const auto& item : fs::recursive_directory_iterator(home())) {
            found[fs::relative(item.path(), home()).string()] = modeOf(item.path());
        }
        return found;
    }

    test::TempDir dir;
};

struct Placement {
    std::string presence;     // created to make the browser found
    std::string manifestDir;  // where its manifest must land; empty: nowhere
    bool hostCopy;            // a Flatpak: the host is copied into its folder (presence)
};

// Written out here rather than taken from the catalog, so that a wrong row shows.
const std::vector<Placement> kPlacements = {
    {".config/chromium", ".config/chromium/NativeMessagingHosts", false},
    {".config/google-chrome", ".config/google-chrome/NativeMessagingHosts", false},
    {".config/BraveSoftware/Brave-Browser",
     ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", false},
    {".config/vivaldi", ".config/vivaldi/NativeMessagingHosts", false},
    {".config/microsoft-edge", ".config/microsoft-edge/NativeMessagingHosts", false},
    {".config/opera", ".config/opera/NativeMessagingHosts", false},
    {".mozilla", ".mozilla/native-messaging-hosts", false},
    {".librewolf", ".librewolf/native-messaging-hosts", false},
    {".waterfox", ".waterfox/native-messaging-hosts", false},
    {".var/app/org.chromium.Chromium",
     ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts", true},
    {".var/app/com.google.Chrome",
     ".var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts", true},
    {".var/app/com.brave.Browser",
     ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts", true},
    {".var/app/com.vivaldi.Vivaldi",
     ".var/app/com.vivaldi.Vivaldi/config/vivaldi/NativeMessagingHosts", true},
    {".var/app/com.microsoft.Edge",
     ".var/app/com.microsoft.Edge/config/microsoft-edge/NativeMessagingHosts", true},
    {".var/app/com.opera.Opera", ".var/app/com.opera.Opera/config/opera/NativeMessagingHosts",
     true},
    {".var/app/org.mozilla.firefox", ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts",
     true},
    {".var/app/io.gitlab.librewolf-community",
     ".var/app/io.gitlab.librewolf-community/.librewolf/native-messaging-hosts", true},
    {".var/app/net.waterfox.waterfox",
     ".var/app/net.waterfox.waterfox/.waterfox/native-messaging-hosts", true},
    {".config/google-chrome-beta", ".config/google-chrome-beta/NativeMessagingHosts", false},
    // Chrome's Dev channel says "unstable" in its folders.
    {".config/google-chrome-unstable", ".config/google-chrome-unstable/NativeMessagingHosts",
     false},
    {".var/app/com.google.ChromeDev",
     ".var/app/com.google.ChromeDev/config/google-chrome-unstable/NativeMessagingHosts", true},
    {".config/thorium", ".config/thorium/NativeMessagingHosts", false},
    {".config/net.imput.helium", ".config/net.imput.helium/NativeMessagingHosts", false},
    {".var/app/io.github.ungoogled_software.ungoogled_chromium",
     ".var/app/io.github.ungoogled_software.ungoogled_chromium/config/chromium/"
     "NativeMessagingHosts",
     true},
    // Zen keeps its profiles in ~/.zen but reads Firefox's folder.
    {".zen", ".mozilla/native-messaging-hosts", false},
    {".floorp", ".floorp/native-messaging-hosts", false},
    {".var/app/one.ablaze.floorp", ".var/app/one.ablaze.floorp/.floorp/native-messaging-hosts",
     true},
    // The Firefox Snap asks the portal, which reads the host's own manifests.
    {"snap/firefox", ".mozilla/native-messaging-hosts", false},
    // Strict Snaps cannot start a host: nothing is written for them.
    {"snap/chromium", "", false},
    {"snap/brave", "", false},
    {"snap/opera", "", false},
    {"snap/vivaldi", "", false},
};

TEST_F(Install, EachBrowserAndPackagingGetsItsManifestWhereItLooks) {
    for (const auto& placement : kPlacements) {
        SCOPED_TRACE(placement.presence);
        test::TempDir fresh;
        const auto env = test::EnvironmentChanges{{"HOME", fresh.path().string()}};
        fs::create_directories(fresh.path() / placement.presence);
        const auto result = install({}, env);

        std::set<std::string> expected;
        if (!placement.manifestDir.empty()) {
            expected.insert(placement.manifestDir + "/" + kManifest);
            EXPECT_EQ(result.status, 0) << result.output << result.errors;
        } else {
            EXPECT_EQ(result.status, 1) << result.output;
            EXPECT_THAT(result.output, HasSubstr("cannot start a native host"));
        }
        if (placement.hostCopy && kInsideSandbox) {
            expected.insert(placement.presence + "/" + kHostCopy);
            // Not installed, so its grants are unknown: it is told the one it may lack.
            EXPECT_THAT(result.output, HasSubstr(kContainerOverride));
            EXPECT_THAT(result.output, Not(HasSubstr("--talk-name")));
        } else if (placement.hostCopy) {
            expected.insert(placement.manifestDir + "/" + kWrapper);
            EXPECT_THAT(result.output, HasSubstr("--talk-name=org.freedesktop.Flatpak"));
        }
        std::set<std::string> written;
        for (const auto& item : fs::recursive_directory_iterator(fresh.path())) {
            if (item.is_regular_file()) {
                written.insert(fs::relative(item.path(), fresh.path()).string());
            }
        }
        EXPECT_EQ(written, expected);
    }
}

TEST_F(Install, ManifestsAreValidPointAtTheBinaryAndAllowTheExtension) {
    present({".config/chromium", ".mozilla", ".var/app/com.google.Chrome"});
    const auto result = install();
    ASSERT_EQ(result.status, 0) << result.output << result.errors;
    const fs::path binary = fs::canonical(NESK_BRIDGE_BINARY);

    const auto chromium = home() / ".config/chromium/NativeMessagingHosts" / kManifest;
    const auto firefox = home() / ".mozilla/native-messaging-hosts" / kManifest;
    const auto flatpakDir =
        home() / ".var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts";
    const JsonArray origins = test::chromiumOriginsWith(kChromiumId);

    for (const auto& path : {chromium, firefox, flatpakDir / kManifest}) {
        SCOPED_TRACE(path.string());
        const auto manifest = readManifest(path);
        EXPECT_EQ(manifest.at("name"), JsonValue(settings::kHostName));
        EXPECT_EQ(path.filename().string(), std::string(manifest.at("name").as_string()) + ".json");
        EXPECT_EQ(manifest.at("type"), JsonValue("stdio"));
        EXPECT_TRUE(manifest.at("description").is_string());
        EXPECT_TRUE(fs::path(std::string(manifest.at("path").as_string())).is_absolute());
        EXPECT_EQ(modeOf(path), 0644u);
    }
    const auto chromiumManifest = readManifest(chromium);
    EXPECT_EQ(chromiumManifest.at("path"), JsonValue(binary.string()));
    EXPECT_EQ(chromiumManifest.at("allowed_origins"), JsonValue(origins));
    EXPECT_FALSE(chromiumManifest.contains("allowed_extensions"));

    const auto firefoxManifest = readManifest(firefox);
    EXPECT_EQ(firefoxManifest.at("path"), JsonValue(binary.string()));
    EXPECT_EQ(firefoxManifest.at("allowed_extensions"),
              JsonValue(test::firefoxIdsWith(kFirefoxId)));
    EXPECT_FALSE(firefoxManifest.contains("allowed_origins"));

    // The Flatpak's manifest names the copy of this binary in the app's own folder (or, for a
    // build with shared libraries, the wrapper beside it).
    const auto started =
        kInsideSandbox ? home() / ".var/app/com.google.Chrome" / kHostCopy : flatpakDir / kWrapper;
    const auto flatpakManifest = readManifest(flatpakDir / kManifest);
    EXPECT_EQ(flatpakManifest.at("path"), JsonValue(started.string()));
    EXPECT_EQ(flatpakManifest.at("allowed_origins"), JsonValue(origins));
    EXPECT_EQ(modeOf(started), 0755u);
    if (kInsideSandbox) {
        EXPECT_EQ(contentsOf(started), contentsOf(binary));
    }
}

// What the app's metadata and overrides grant decides the route and what install asks for.
TEST_F(Install, AFlatpakIsToldOnlyTheOverrideItLacks) {
    if (!kInsideSandbox) {
        GTEST_SKIP() << "this build links shared libraries: every Flatpak gets the wrapper";
    }
    struct Case {
        std::string metadata;  // the installed app's [Context]
        std::string overrides;
        bool asksForFolder;
        bool wrapper;
    };
    const std::vector<Case> cases = {
        {"shared=network;ipc;\nfilesystems=home;\n", "", false, false},
        {"shared=network;ipc;\nfilesystems=xdg-download;host-etc;\n", "", true, false},
        // Read-only, or taken back by an override: the folder must still be granted.
        {"shared=network;\nfilesystems=home:ro;\n", "", true, false},
        {"shared=network;\nfilesystems=home;\n", "[Context]\nfilesystems=!home;\n", true, false},
        {"shared=network;\n",
         "[Context]\nfilesystems=~/.local/share/" + std::string(settings::kAppGroupIdentifier) +
             ";\n",
         false, false},
        // No network: only the wrapper can reach the application.
        {"shared=ipc;\nfilesystems=home;\n", "", false, true},
        {"shared=network;\nfilesystems=home;\n", "[Context]\nshared=!network;\n", false, true},
    };
    const fs::path flatpak = home() / ".local/share/flatpak";
    const fs::path manifestDir =
        home() / ".var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata + " | " + c.overrides);
        fs::remove_all(home());
        present({".var/app/com.google.Chrome"});
        std::string metadata = "[Application]\nname=com.google.Chrome\n\n[Context]\n" + c.metadata;
        writeFile(flatpak / "app/com.google.Chrome/current/active/metadata", metadata);
        if (!c.overrides.empty()) {
            writeFile(flatpak / "overrides/com.google.Chrome", c.overrides);
        }
        const auto result = install();
        ASSERT_EQ(result.status, 0) << result.output << result.errors;
        EXPECT_EQ(result.output.find(kContainerOverride) != std::string::npos, c.asksForFolder)
            << result.output;
        const auto path = readManifest(manifestDir / kManifest).at("path");
        if (c.wrapper) {
            EXPECT_EQ(path, JsonValue((manifestDir / kWrapper).string()));
            EXPECT_THAT(result.output, HasSubstr("--talk-name=org.freedesktop.Flatpak"));
            EXPECT_THAT(result.output, HasSubstr("run any command outside its sandbox"));
        } else {
            EXPECT_EQ(path,
                      JsonValue((home() / ".var/app/com.google.Chrome" / kHostCopy).string()));
            EXPECT_THAT(result.output, Not(HasSubstr("--talk-name")));
        }
    }
}

// The wrapper (for an app without the network) must hand the browser's arguments and pipes to
// the host unchanged, whatever characters the binary's path holds; a stand-in flatpak-spawn
// runs its command directly.
TEST_F(Install, TheFlatpakWrapperStartsTheHostThroughFlatpakSpawn) {
    const fs::path odd = home() / "it's a \"dir\" $HOME" / "nesk-bridge";
    fs::create_directories(odd.parent_path());
    fs::copy_file(NESK_BRIDGE_BINARY, odd);
    fs::permissions(odd, fs::perms(0755));
    writeFile(home() / "bin/flatpak-spawn",
              "#!/bin/sh\n[ \"$1\" = --host ] || exit 97\nshift\nexec \"$@\"\n", fs::perms(0755));
    present({".var/app/org.chromium.Chromium"});
    writeFile(home() / ".local/share/flatpak/app/org.chromium.Chromium/current/active/metadata",
              "[Context]\nshared=ipc;\n");

    test::CapturedChild installer(odd.string(), {"install", "--extension-id", kChromiumId},
                                  {{"HOME", home().string()}, {"XDG_CONFIG_HOME", std::nullopt}});
    ASSERT_TRUE(installer.readToEnd(30s));
    ASSERT_EQ(installer.waitForExit(10s), 0) << installer.output();

    const fs::path wrapper =
        home() / ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts" / kWrapper;
    writeFile(home() / "ping.frame", test::frame(R"({"no":"action"})"));
    test::CapturedChild browser(
        wrapper.string(), {"chrome-extension://" + std::string(kChromiumId) + "/"},
        {{"PATH", (home() / "bin").string() + ":/usr/bin:/bin"}}, (home() / "ping.frame").string());
    ASSERT_TRUE(browser.readToEnd(30s));
    EXPECT_EQ(browser.waitForExit(10s), 0) << browser.errors();
    const std::string out = browser.output();
    ASSERT_GT(out.size(), 4u);
    EXPECT_EQ(platform::readJson(out.substr(4)),
              JsonValue(JsonObject{{"error", "Invalid message format"}}));
}

TEST_F(Install, HonoursAnAbsoluteXdgConfigHomeOnly) {
    present({"cfg/chromium", ".config/chromium"});
    auto result = install({}, {{"XDG_CONFIG_HOME", (home() / "cfg").string()}});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(files(), (std::set<std::string>{"cfg/chromium/NativeMessagingHosts/" + kManifest}));

    fs::remove_all(home() / "cfg");
    result = install({}, {{"XDG_CONFIG_HOME", "cfg"}});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(files(),
              (std::set<std::string>{".config/chromium/NativeMessagingHosts/" + kManifest}));
}

TEST_F(Install, ReplacesOurManifestAndLeavesAnyOtherAlone) {
    present({".config/google-chrome", ".config/vivaldi", ".mozilla"});
    const auto foreign = home() / ".config/google-chrome/NativeMessagingHosts" / kManifest;
    const std::string foreignText = R"({"name": "com.example.other", "path": "/opt/other"})";
    writeFile(foreign, foreignText);
    const auto broken = home() / ".config/vivaldi/NativeMessagingHosts" / kManifest;
    writeFile(broken, "{ not json");
    const auto stale = home() / ".mozilla/native-messaging-hosts" / kManifest;
    writeFile(stale, R"({"name": ")" + std::string(settings::kHostName) +
                         R"(", "path": "/old/nesk-bridge", "type": "stdio"})");

    auto result = install();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(contentsOf(foreign), foreignText);
    EXPECT_EQ(contentsOf(broken), "{ not json");
    EXPECT_EQ(readManifest(stale).at("path"),
              JsonValue(fs::canonical(NESK_BRIDGE_BINARY).string()));
    EXPECT_THAT(result.output, HasSubstr("Google Chrome: left alone: " + foreign.string()));
    EXPECT_THAT(result.output, HasSubstr("Vivaldi: left alone: " + broken.string()));
    EXPECT_THAT(result.output, HasSubstr("(replacing ours)"));

    // With only someone else's manifest in the way, nothing could be installed.
    result = install({"--browser", "chrome"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(contentsOf(foreign), foreignText);
}

TEST_F(Install, DryRunPrintsWhatWouldBeWrittenAndTouchesNothing) {
    present({".config/chromium", ".var/app/org.mozilla.firefox"});
    const auto before = tree();
    const auto result = install({"--dry-run"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(tree(), before);
    EXPECT_THAT(result.output,
                HasSubstr("would write " +
                          (home() / ".config/chromium/NativeMessagingHosts" / kManifest).string()));
    EXPECT_THAT(result.output, HasSubstr("\"name\": \"" + std::string(settings::kHostName) + "\""));
    EXPECT_THAT(result.output, HasSubstr("chrome-extension://" + std::string(kChromiumId) + "/"));
    EXPECT_THAT(result.output,
                HasSubstr(kInsideSandbox
                              ? "and copy " + fs::canonical(NESK_BRIDGE_BINARY).string() + " to " +
                                    (home() / ".var/app/org.mozilla.firefox" / kHostCopy).string()
                              : std::string("exec flatpak-spawn --host")));
}

TEST_F(Install, BrowserOptionLimitsTheSetAndInstallsWhereNothingIsYet) {
    struct Case {
        std::vector<std::string> present;
        std::vector<std::string> args;
        int status;
        std::set<std::string> files;
    };
    const std::vector<Case> cases = {
        {{".config/chromium", ".mozilla"},
         {"--browser", "firefox"},
         0,
         {".mozilla/native-messaging-hosts/" + kManifest}},
        // A named browser that was never started gets its folder made.
        {{},
         {"--browser", "google-chrome"},
         0,
         {".config/google-chrome/NativeMessagingHosts/" + kManifest}},
        // A bare name means the packagings of it that are there.
        {{".var/app/org.chromium.Chromium"},
         {"--browser=chromium"},
         0,
         {".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/" + kManifest,
          kInsideSandbox
              ? ".var/app/org.chromium.Chromium/" + kHostCopy
              : ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/" + kWrapper}},
        {{".mozilla"},
         {"--browser", "edge", "--browser", "waterfox-flatpak"},
         0,
         {".config/microsoft-edge/NativeMessagingHosts/" + kManifest,
          ".var/app/net.waterfox.waterfox/.waterfox/native-messaging-hosts/" + kManifest,
          kInsideSandbox
              ? ".var/app/net.waterfox.waterfox/" + kHostCopy
              : ".var/app/net.waterfox.waterfox/.waterfox/native-messaging-hosts/" + kWrapper}},
        {{".mozilla"}, {"--browser", "netscape"}, 2, {}},
        {{}, {}, 1, {}},  // nothing found, nothing named
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        fs::remove_all(home());
        fs::create_directories(home());
        present(c.present);
        const auto result = install(c.args);
        EXPECT_EQ(result.status, c.status) << result.output << result.errors;
        EXPECT_EQ(files(), c.files);
    }
}

// The reference extension's ids are the build's defaults: a plain install allows it.
TEST_F(Install, ABuildsOwnIdsAreAllowedWithNoOption) {
    if (settings::kChromiumExtensionIds.empty() || settings::kFirefoxExtensionIds.empty()) {
        GTEST_SKIP() << "this build has no extension ids of its own";
    }
    present({".config/chromium", ".mozilla"});
    const auto result = run({"install"});
    EXPECT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_EQ(readManifest(home() / ".config/chromium/NativeMessagingHosts" / kManifest)
                  .at("allowed_origins"),
              JsonValue(test::allowedWith(settings::kChromiumExtensionIds, {})));
    EXPECT_EQ(readManifest(home() / ".mozilla/native-messaging-hosts" / kManifest)
                  .at("allowed_extensions"),
              JsonValue(test::allowedWith(settings::kFirefoxExtensionIds, {})));
}

TEST_F(Install, ExtensionIdsDecideWhichFamiliesGetAManifest) {
    if (!settings::kChromiumExtensionIds.empty() || !settings::kFirefoxExtensionIds.empty()) {
        GTEST_SKIP() << "this build has extension ids of its own";
    }
    present({".config/chromium", ".mozilla"});
    const std::string chromium = ".config/chromium/NativeMessagingHosts/" + kManifest;

    auto result = run({"install"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("--extension-id"));
    EXPECT_TRUE(files().empty());

    result = run({"install", "--extension-id", "bogus"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.errors, HasSubstr("not an extension id"));
    EXPECT_TRUE(files().empty());

    // An origin pasted as the browser shows it, and the same id twice, give one entry.
    const std::string origin = "chrome-extension://" + std::string(kChromiumId) + "/";
    result = run({"install", "--extension-id", origin, "--extension-id", kChromiumId});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("Firefox: skipped: no Firefox-family extension id"));
    EXPECT_EQ(files(), std::set<std::string>{chromium});
    EXPECT_EQ(readManifest(home() / chromium).at("allowed_origins"), JsonValue(JsonArray{origin}));

    result = run({"install", "--extension-id", "{0d5e6ab4-1c3c-4a2e-9f5b-3b1f6c9e7a10}"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(readManifest(home() / ".mozilla/native-messaging-hosts" / kManifest)
                  .at("allowed_extensions"),
              JsonValue(JsonArray{"{0d5e6ab4-1c3c-4a2e-9f5b-3b1f6c9e7a10}"}));
}

TEST_F(Install, UninstallRemovesOnlyOurManifestsAndWrappers) {
    present({".config/chromium", ".mozilla", ".var/app/com.brave.Browser", ".config/opera"});
    ASSERT_EQ(install().status, 0);
    const auto foreign = home() / ".config/opera/NativeMessagingHosts" / kManifest;
    writeFile(foreign, R"({"name": "com.example.other"})");
    const auto stranger = home() / ".config/chromium/NativeMessagingHosts/other.json";
    writeFile(stranger, R"({"name": "other"})");

    const auto installed = tree();
    auto result = run({"uninstall", "--dry-run"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.output, HasSubstr("would remove"));
    EXPECT_EQ(tree(), installed);

    result = run({"uninstall", "--browser", "firefox"});
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(fs::exists(home() / ".mozilla/native-messaging-hosts" / kManifest));
    EXPECT_TRUE(fs::exists(home() / ".config/chromium/NativeMessagingHosts" / kManifest));

    result = run({"uninstall"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(files(), (std::set<std::string>{".config/opera/NativeMessagingHosts/" + kManifest,
                                              ".config/chromium/NativeMessagingHosts/other.json"}));
    EXPECT_THAT(result.output, HasSubstr("left alone: " + foreign.string()));
    // The folders stay: the browser made them, or may want them again.
    EXPECT_TRUE(fs::is_directory(home() / ".mozilla/native-messaging-hosts"));

    result = run({"uninstall"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.output, HasSubstr("nothing to remove"));
}

TEST_F(Install, SystemWideGoesToTheSystemFoldersBelowDestdir) {
    const fs::path stage = home() / "stage";
    const mode_t previous = umask(077);
    const auto result = install({"--system", "--browser", "chromium", "--browser", "firefox",
                                 "--browser", "brave", "--browser", "chrome-flatpak"},
                                {{"DESTDIR", stage.string()}});
    umask(previous);
    EXPECT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_TRUE(fs::exists(stage / "etc/chromium/native-messaging-hosts" / kManifest));
    EXPECT_TRUE(fs::exists(stage / "usr/lib/mozilla/native-messaging-hosts" / kManifest));
    // Every user's browser must be able to read them, whatever root's umask.
    EXPECT_EQ(modeOf(stage / "etc/chromium/native-messaging-hosts"), 0755u);
    EXPECT_EQ(modeOf(stage / "etc/chromium/native-messaging-hosts" / kManifest), 0644u);
    EXPECT_THAT(result.output, HasSubstr("Brave: skipped: it has no known system-wide"));
    EXPECT_THAT(result.output, HasSubstr("Google Chrome (Flatpak): skipped"));
    for (const auto& file : files()) {
        EXPECT_TRUE(file.starts_with("stage/")) << file;
    }
}

// The manifests an installed package lists are the package manager's: install --system and
// uninstall --system leave them alone and say so, and write nothing at all for the package's
// own binary, whose manifests would then outlive the package.
TEST_F(Install, SystemWideCommandsLeaveAPackagesManifestsToThePackage) {
    const fs::path stage = home() / "stage";
    const fs::path packaged = stage / "etc/chromium/native-messaging-hosts" / kManifest;
    const std::string packageText = "{\"the\": \"package's\"}\n";
    writeFile(packaged, packageText);
    writeFile(stage / "usr/share/nesk-bridge/packaged-manifests",
              "/etc/chromium/native-messaging-hosts/" + kManifest + "\n");
    const test::EnvironmentChanges destdir = {{"DESTDIR", stage.string()}};

    auto result = install({"--system", "--browser", "chromium", "--browser", "firefox"}, destdir);
    EXPECT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_THAT(result.output, HasSubstr("left alone: " + packaged.string() +
                                         " belongs to the installed nesk-bridge package"));
    EXPECT_EQ(contentsOf(packaged), packageText);
    EXPECT_TRUE(fs::exists(stage / "usr/lib/mozilla/native-messaging-hosts" / kManifest));

    result = run({"uninstall", "--system"}, destdir);
    EXPECT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_THAT(result.output, HasSubstr("left alone: " + packaged.string()));
    EXPECT_EQ(contentsOf(packaged), packageText);
    EXPECT_FALSE(fs::exists(stage / "usr/lib/mozilla/native-messaging-hosts" / kManifest));

    result = install({"--system", "--browser", "firefox", "--host-path", "/usr/bin/nesk-bridge"},
                     destdir);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.errors, HasSubstr("the nesk-bridge package provides the system-wide "
                                         "manifests for /usr/bin/nesk-bridge"));
    EXPECT_FALSE(fs::exists(stage / "usr/lib/mozilla/native-messaging-hosts" / kManifest));
}

// A browser the catalog does not know is named by the folder it reads and its family.
TEST_F(Install, AFolderOutsideTheCatalogGetsTheManifestOfItsFamily) {
    present({".config/chromium"});  // found, but not asked for
    struct Case {
        std::string family;
        std::string allowedKey;
        JsonArray allowed;
    };
    const Case cases[] = {
        {"chromium", "allowed_origins", test::chromiumOriginsWith(kChromiumId)},
        {"firefox", "allowed_extensions", test::firefoxIdsWith(kFirefoxId)},
    };
    const fs::path binary = fs::canonical(NESK_BRIDGE_BINARY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        const fs::path folder = home() / "browsers" / c.family / "hosts";
        const auto result = install({"--manifest-dir", folder.string(), "--family", c.family});
        EXPECT_EQ(result.status, 0) << result.output << result.errors;
        EXPECT_EQ(files(), std::set<std::string>{fs::relative(folder / kManifest, home())});
        const auto manifest = readManifest(folder / kManifest);
        EXPECT_EQ(manifest.at("path"), JsonValue(binary.string()));
        EXPECT_EQ(manifest.at(c.allowedKey), JsonValue(c.allowed));
        EXPECT_EQ(manifest.size(), 5u) << "one allowed list only";

        const auto removed =
            run({"uninstall", "--manifest-dir=" + folder.string(), "--family=" + c.family});
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_TRUE(files().empty());
    }

    // Both or neither, and a family by its name.
    const std::vector<std::vector<std::string>> wrong = {
        {"--manifest-dir", (home() / "x").string()},
        {"--family", "firefox"},
        {"--manifest-dir", (home() / "x").string(), "--family", "gecko"},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto result = install(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.errors, HasSubstr("--family"));
    }
    EXPECT_TRUE(files().empty());
}

// A packager stages the system-wide manifests under DESTDIR with the binary they ship: each
// names the path the binary will have once installed, and every folder a build may read is
// written, whether its parent exists in the staging root yet or not.
TEST_F(Install, UnderDestdirManifestsNameTheFinalPath) {
    const fs::path stage = home() / "stage";
    const fs::path staged = stage / "usr/bin/nesk-bridge";
    fs::create_directories(staged.parent_path());
    fs::copy_file(NESK_BRIDGE_BINARY, staged);
    fs::permissions(staged, fs::perms(0755));
    test::CapturedChild installer(
        staged.string(),
        {"install", "--system", "--extension-id", kChromiumId, "--extension-id", kFirefoxId,
         "--browser", "chromium", "--browser", "firefox", "--browser", "librewolf", "--browser",
         "waterfox", "--browser", "zen"},
        {{"HOME", home().string()}, {"DESTDIR", stage.string()}});
    ASSERT_TRUE(installer.readToEnd(30s));
    EXPECT_EQ(installer.waitForExit(10s), 0) << installer.output() << installer.errors();
    // The staging root is under /tmp; the binary's final place is not.
    EXPECT_THAT(installer.errors(), Not(HasSubstr("temporary folder")));
    for (const char* folder : {"etc/chromium", "usr/lib/mozilla", "usr/lib64/mozilla",
                               "usr/lib/librewolf", "usr/lib/waterfox"}) {
        SCOPED_TRACE(folder);
        const fs::path manifest = stage / folder / "native-messaging-hosts" / kManifest;
        ASSERT_TRUE(fs::exists(manifest));
        EXPECT_EQ(readManifest(manifest).at("path"), JsonValue("/usr/bin/nesk-bridge"));
    }
    // Zen reads Firefox's folders: the same manifest, written once.
    EXPECT_THAT(installer.output(), HasSubstr("Zen: uses the same manifest"));

    // --host-path names it outright.
    const auto result =
        install({"--system", "--browser", "chromium", "--host-path", "/opt/nesk/bin/nesk-bridge"},
                {{"DESTDIR", stage.string()}});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(readManifest(stage / "etc/chromium/native-messaging-hosts" / kManifest).at("path"),
              JsonValue("/opt/nesk/bin/nesk-bridge"));
    EXPECT_THAT(result.errors, HasSubstr("does not exist (yet)"));
}

TEST_F(Install, TheManifestCommandPrintsWhatInstallWouldWrite) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // stdout for 0, else stderr
    };
    const std::string origin = "chrome-extension://" + std::string(kChromiumId) + "/";
    const std::vector<Case> cases = {
        {{"--family", "chromium", "--extension-id", kChromiumId, "--host-path", "/usr/bin/nb"},
         0,
         origin},
        {{"--family=firefox", "--extension-id", kFirefoxId, "--host-path", "/usr/bin/nb"},
         0,
         kFirefoxId},
        {{"--extension-id", kFirefoxId}, 2, "--family"},
        {{"--family", "chromium", "--browser", "chromium"}, 2, "unknown option: --browser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"manifest"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = run(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_THAT(c.status == 0 ? result.output : result.errors, HasSubstr(c.output));
        if (c.status == 0) {
            const auto value = platform::readJson(result.output);
            ASSERT_TRUE(value && value->is_object()) << result.output;
            EXPECT_EQ(value->as_object().at("path"), JsonValue("/usr/bin/nb"));
            EXPECT_EQ(value->as_object().at("name"), JsonValue(settings::kHostName));
        }
    }
    {
        // Output that cannot be written (a full disk) is a failure, not an empty file and a 0.
        test::CapturedChild full(
            "/bin/sh",
            {"-c", "exec \"$0\" \"$@\" >/dev/full", NESK_BRIDGE_BINARY, "manifest", "--family",
             "firefox", "--extension-id", kFirefoxId, "--host-path", "/usr/bin/nb"},
            environment());
        ASSERT_TRUE(full.readToEnd(60s));
        EXPECT_EQ(full.waitForExit(10s), 1);
        EXPECT_THAT(full.errors(), HasSubstr("cannot write the manifest"));
    }
    if (settings::kFirefoxExtensionIds.empty()) {
        const auto result = run({"manifest", "--family", "firefox"});
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.errors, HasSubstr("no Firefox-family extension id"));
    }
    EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace nesk::setup
