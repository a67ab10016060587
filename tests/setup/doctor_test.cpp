// SPDX-License-Identifier: MIT
// `nesk-bridge doctor`, run as the real binary against a home in a temp dir, a fixture server
// on the local server's port, and a real session bus.
#include "build_settings.hpp"
#include "platform/bus/dbus_address.hpp"
#include "platform/text/json.hpp"
#include "setup/catalog/flatpak_app.hpp"
#include "support/child_process.hpp"
#include "support/extension_ids.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/no_system_manifests.hpp"
#include "support/portal_bus.hpp"
#include "support/private_namespaces.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nesk::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kChromiumId;
using test::kFirefoxId;
using test::writeFile;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kManifest = std::string(settings::kHostName) + ".json";

std::string ourManifest(const std::string& path, const std::string& allowed) {
    return R"({"name": ")" + std::string(settings::kHostName) +
           R"(", "description": "x", "path": ")" + path + R"(", "type": "stdio", )" + allowed + "}";
}

// Holds 127.0.0.1:6543 bound but not listening, so a connection there is refused for certain.
class RefusedPort {
  public:
    RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(test::kLocalServerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connections of earlier tests may linger in TIME_WAIT; a listener still makes it fail.
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RefusedPort() { close(fd_); }
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

struct Report {
    int status = -1;
    JsonObject json;
    std::map<std::string, JsonObject> checks;  // by id

    std::string statusOf(const std::string& id) const {
        const auto found = checks.find(id);
        return found == checks.end() ? "(absent)"
                                     : std::string(found->second.at("status").as_string());
    }
    std::string detail(const std::string& id) const {
        const auto found = checks.find(id);
        return found == checks.end() ? "" : std::string(found->second.at("detail").as_string());
    }
    std::string hint(const std::string& id) const {
        const auto found = checks.find(id);
        const auto* hint = found == checks.end() ? nullptr : found->second.if_contains("hint");
        return hint ? std::string(hint->as_string()) : "";
    }
};

class Doctor : public testing::Test {
  protected:
    void SetUp() override {
        if (!canHideSystemManifests() && machineHasSystemManifests()) {
            GTEST_SKIP() << "this machine has system-wide manifests of ours, which doctor would "
                            "report, and they cannot be hidden here (no private mounts)";
        }
    }
    const fs::path& home() const { return dir.path(); }
    // The Nesk application registered for nesk: links, as its package does, cache included.
    void registerLinkHandler() const {
        const fs::path applications = home() / ".local/share/applications";
        writeFile(applications / "nesk.desktop",
                  "[Desktop Entry]\nType=Application\nName=Nesk\nExec=/bin/true %u\n"
                  "MimeType=x-scheme-handler/nesk;\n");
        writeFile(applications / "mimeinfo.cache",
                  "[MIME Cache]\nx-scheme-handler/nesk=nesk.desktop;\n");
    }

    // Only home/bin on PATH, so whether xdg-open is found is the test's choice.
    test::EnvironmentChanges environment() const {
        test::EnvironmentChanges env{{"HOME", home().string()},
                                     {"PATH", (home() / "bin").string()},
                                     {"XDG_CONFIG_HOME", std::nullopt},
                                     {"XDG_DATA_HOME", std::nullopt},
                                     {"XDG_RUNTIME_DIR", (home() / "run").string()},
                                     {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
        for (const auto& [key, value] : extraEnvironment) {
            env[key] = value;
        }
        return env;
    }
    test::CommandResult run(std::vector<std::string> args) const {
        return runWithoutSystemManifests(std::move(args), environment());
    }
    Report doctorJson() const {
        const auto result = run({"doctor", "--json"});
        Report report;
        report.status = result.status;
        const auto value = platform::readJson(result.output);
        if (!value || !value->is_object()) {
            ADD_FAILURE() << "doctor --json printed no JSON object:\n" << result.output;
            return report;
        }
        report.json = value->as_object();
        for (const auto& check : report.json.at("checks").as_array()) {
            report.checks[std::string(check.at("id").as_string())] = check.as_object();
        }
        return report;
    }
    fs::path container() const {
        return home() / ".local/share" / std::string(settings::kAppGroupIdentifier);
    }
    fs::path defaultsFile() const {
        return container() / "Preferences" / (std::string(settings::kAppGroupIdentifier) + ".json");
    }

    test::TempDir dir;
    test::EnvironmentChanges extraEnvironment;
};

TEST_F(Doctor, ABrokenSetUpNamesEveryBrokenPieceAndFails) {
    RefusedPort noServer;
    ASSERT_TRUE(noServer.bound()) << "something else holds " << test::kLocalServerAuthority;
    fs::create_directories(home() / ".config/chromium");  // found, but no manifest
    writeFile(home() / ".mozilla/native-messaging-hosts" / kManifest,
              ourManifest((home() / "gone/nesk-bridge").string(),
                          R"("allowed_extensions": [")" + std::string(kFirefoxId) + R"("])"));
    writeFile(home() / ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts" / kManifest,
              ourManifest("nesk-bridge", R"("allowed_origins": ["chrome-extension://*/"])"));
    writeFile(home() / ".config/opera/NativeMessagingHosts" / kManifest,
              R"({"name": "com.example.other"})");
    // The file store cannot be read; the defaults store is not JSON.
    fs::create_directories(container() / "pending_safari_downloads.json");
    writeFile(defaultsFile(), "{\"pending_safari_downloads\": [");

    const auto report = doctorJson();
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.json.at("ok"), JsonValue(false));
    EXPECT_EQ(report.statusOf("binary"), "ok");

    EXPECT_EQ(report.statusOf("manifest:chromium"), "problem");
    EXPECT_THAT(report.detail("manifest:chromium"), HasSubstr("no manifest"));
    EXPECT_THAT(report.hint("manifest:chromium"),
                HasSubstr("nesk-bridge install --browser chromium"));

    EXPECT_EQ(report.statusOf("manifest:firefox"), "problem");
    EXPECT_THAT(report.detail("manifest:firefox"),
                HasSubstr((home() / "gone/nesk-bridge").string() + ", which does not exist"));

    EXPECT_EQ(report.statusOf("manifest:brave"), "problem");
    EXPECT_THAT(report.detail("manifest:brave"), HasSubstr("is not absolute"));
    EXPECT_THAT(report.detail("manifest:brave"), HasSubstr("allows no extension"));

    EXPECT_EQ(report.statusOf("manifest:opera"), "problem");
    EXPECT_THAT(report.detail("manifest:opera"), HasSubstr("com.example.other"));

    EXPECT_EQ(report.statusOf("server"), "problem");
    EXPECT_EQ(report.hint("server"), "start the Nesk application");

    EXPECT_EQ(report.statusOf("pendingFile"), "problem");
    EXPECT_THAT(report.detail("pendingFile"), HasSubstr("cannot be read"));
    EXPECT_EQ(report.statusOf("defaults"), "problem");
    // xdg-open is needed only for a handler no desktop file describes; no handler at all is
    // the problem.
    EXPECT_EQ(report.statusOf("opener"), "note");
    EXPECT_THAT(report.hint("opener"), HasSubstr("xdg-utils"));
    EXPECT_EQ(report.statusOf("linkHandler"), "problem");
    // Without a bus or a journal the bridge still works: worth a note, not a failure.
    EXPECT_EQ(report.statusOf("sessionBus"), "note");
    EXPECT_EQ(report.statusOf("journal"), "note");
    EXPECT_EQ(report.json.at("problems"), JsonValue(8));

    // The same in plain text: one line per check, what is wrong and what to do.
    const auto text = run({"doctor"});
    EXPECT_EQ(text.status, 1);
    EXPECT_THAT(text.output,
                HasSubstr("problem local server: no answer on " + test::kLocalServerAuthority));
    EXPECT_THAT(text.output, HasSubstr("; start the Nesk application\n"));
    EXPECT_THAT(text.output,
                HasSubstr("problem Chromium: no manifest at " +
                          (home() / ".config/chromium/NativeMessagingHosts" / kManifest).string()));
    EXPECT_THAT(text.output, HasSubstr("8 problems found\n"));
}

// A data home another user may write in could have the container swapped under the host, which
// refuses it; doctor says so and what to do.
TEST_F(Doctor, ADataHomeOthersMayWriteIsAProblem) {
    fs::create_directories(container());
    fs::permissions(home() / ".local/share", fs::perms(0777));
    const auto report = doctorJson();
    EXPECT_EQ(report.statusOf("dataHome"), "problem");
    EXPECT_THAT(report.detail("dataHome"), HasSubstr("another user"));
    EXPECT_THAT(report.hint("dataHome"), HasSubstr("chmod go-w"));
}

// The host does not follow a container that is a link (to a folder moved to another disk):
// doctor says so rather than calling it fine.
TEST_F(Doctor, AContainerThatIsALinkIsAProblem) {
    fs::create_directories(home() / "elsewhere");
    fs::create_directories(container().parent_path());
    fs::create_directory_symlink(home() / "elsewhere", container());
    const auto report = doctorJson();
    EXPECT_EQ(report.statusOf("container"), "problem");
    EXPECT_THAT(report.detail("container"), HasSubstr("symbolic link"));
    EXPECT_THAT(report.hint("container"), HasSubstr("put the folder itself there"));
}

TEST_F(Doctor, AGoodSetUpPasses) {
    test::FixtureServer server(test::kLocalServerPort);
    server.setBehaviour(test::Respond{200, R"({"status":"ok","app":"Nesk"})"});
    test::CapturedChild bus("dbus-daemon", {"--session", "--nofork", "--print-address",
                                            "--address=unix:path=" + (home() / "bus").string()});
    const auto address = bus.readLine(10s);
    ASSERT_TRUE(address) << "dbus-daemon did not start";
    extraEnvironment["DBUS_SESSION_BUS_ADDRESS"] = *address;
    writeFile(home() / "bin/xdg-open", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    registerLinkHandler();
    fs::create_directories(home() / ".config/chromium");
    fs::create_directories(home() / ".mozilla");
    const auto installed =
        run({"install", "--extension-id", kChromiumId, "--extension-id", kFirefoxId});
    ASSERT_EQ(installed.status, 0) << installed.output;
    fs::create_directories(container());
    fs::permissions(container(), fs::perms(0700));
    writeFile(
        container() / "pending_safari_downloads.json",
        R"([{"url": "https://a.example/1", "timestamp": 1.5}, {"url": "https://a.example/2"}])");
    writeFile(defaultsFile(), R"({"pending_safari_downloads": [{"url": "https://a.example/1"}]})");

    const auto report = doctorJson();
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.json.at("ok"), JsonValue(true));
    for (const auto& id : {"binary", "manifest:chromium", "manifest:firefox", "server", "container",
                           "pendingFile", "defaults", "sessionBus", "opener", "linkHandler"}) {
        EXPECT_EQ(report.statusOf(id), "ok") << id << ": " << report.detail(id);
    }
    EXPECT_THAT(report.detail("manifest:chromium"), HasSubstr("starts this binary"));
    EXPECT_THAT(report.detail("server"), HasSubstr(R"(HTTP 200, {"status":"ok","app":"Nesk"})"));
    EXPECT_THAT(report.detail("pendingFile"), HasSubstr("holds 2 pending downloads"));
    EXPECT_THAT(report.detail("defaults"), HasSubstr("holds 1 pending download"));
    EXPECT_THAT(report.detail("container"), HasSubstr("mode 0700"));
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().method, "GET");
    EXPECT_EQ(server.requests().front().target, "/ping");
    bus.signal(SIGTERM);
}

// A script tells "set up, but the application is not running" from a broken set-up by the exit
// status alone.
TEST_F(Doctor, OnlyTheApplicationNotRunningHasAStatusOfItsOwn) {
    RefusedPort noServer;
    ASSERT_TRUE(noServer.bound()) << "something else holds " << test::kLocalServerAuthority;
    writeFile(home() / "bin/xdg-open", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    registerLinkHandler();
    fs::create_directories(home() / ".config/chromium");
    ASSERT_EQ(run({"install", "--extension-id", kChromiumId}).status, 0);

    auto report = doctorJson();
    EXPECT_EQ(report.status, 3) << report.detail("server");
    EXPECT_EQ(report.json.at("schemaVersion"), JsonValue(1));
    EXPECT_EQ(report.json.at("exitStatus"), JsonValue(3));
    EXPECT_EQ(report.json.at("setupProblems"), JsonValue(0));
    EXPECT_EQ(report.checks.at("server").at("cause"), JsonValue("runtime"));
    EXPECT_THAT(run({"doctor"}).output, HasSubstr("only the Nesk application is not answering"));

    // One broken piece of set-up besides, and it is a broken set-up again.
    fs::remove(home() / ".local/share/applications/nesk.desktop");
    report = doctorJson();
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.checks.at("linkHandler").at("cause"), JsonValue("setup"));
}

// A browser outside the catalog is checked by the folder it reads, as install wrote it.
TEST_F(Doctor, ChecksTheFolderOfABrowserOutsideTheCatalog) {
    const fs::path folder = home() /
                            "tor-browser/Browser/TorBrowser/Data/Browser/.mozilla/"
                            "native-messaging-hosts";
    const std::vector<std::string> named = {"--manifest-dir", folder.string(), "--family",
                                            "firefox"};
    std::vector<std::string> args = {"doctor", "--json"};
    args.insert(args.end(), named.begin(), named.end());
    const auto checkOf = [&] {
        const auto value = platform::readJson(run(args).output);
        EXPECT_TRUE(value && value->is_object());
        for (const auto& check : value->as_object().at("checks").as_array()) {
            if (check.at("id") == JsonValue("manifest:custom")) {
                return check.as_object();
            }
        }
        ADD_FAILURE() << "no check of the folder";
        return JsonObject{};
    };
    auto check = checkOf();
    EXPECT_EQ(check.at("status"), JsonValue("problem"));
    // A build without ids of its own adds the --extension-id the command then needs.
    EXPECT_THAT(std::string(check.at("hint").as_string()),
                StartsWith("run: nesk-bridge install --manifest-dir " + folder.string() +
                           " --family firefox"));

    std::vector<std::string> install = {"install", "--extension-id", kFirefoxId};
    install.insert(install.end(), named.begin(), named.end());
    ASSERT_EQ(run(install).status, 0);
    check = checkOf();
    EXPECT_EQ(check.at("status"), JsonValue("ok")) << check.at("detail");
}

// A manifest that names another binary is tried the way a browser would start it.
TEST_F(Doctor, AnotherBinaryIsTriedAsAHost) {
    RefusedPort noServer;
    const fs::path copy = home() / "elsewhere/nesk-bridge";
    fs::create_directories(copy.parent_path());
    fs::copy_file(NESK_BRIDGE_BINARY, copy);
    fs::permissions(copy, fs::perms(0755));
    const fs::path notExecutable = home() / "elsewhere/plain";
    writeFile(notExecutable, "#!/bin/sh\n");
    const std::string origins =
        R"("allowed_origins": ["chrome-extension://)" + std::string(kChromiumId) + R"(/"])";
    writeFile(home() / ".config/chromium/NativeMessagingHosts" / kManifest,
              ourManifest(copy.string(), origins));
    writeFile(home() / ".config/vivaldi/NativeMessagingHosts" / kManifest,
              ourManifest("/bin/true", origins));
    writeFile(home() / ".config/opera/NativeMessagingHosts" / kManifest,
              ourManifest(notExecutable.string(), origins));

    const auto report = doctorJson();
    EXPECT_EQ(report.statusOf("manifest:chromium"), "note");
    EXPECT_THAT(report.detail("manifest:chromium"), HasSubstr("another nesk-bridge"));
    EXPECT_EQ(report.statusOf("manifest:vivaldi"), "problem");
    EXPECT_THAT(report.detail("manifest:vivaldi"), HasSubstr("exited without replying"));
    EXPECT_EQ(report.statusOf("manifest:opera"), "problem");
    EXPECT_THAT(report.detail("manifest:opera"), HasSubstr("not executable"));
}

TEST_F(Doctor, SaysWhichRouteEachFlatpakTakesAndWhatItStillNeeds) {
    if (!isStaticExecutable(NESK_BRIDGE_BINARY)) {
        GTEST_SKIP() << "this build links shared libraries: every Flatpak gets the wrapper";
    }
    const fs::path app = home() / ".var/app/com.google.Chrome";
    const fs::path flatpak = home() / ".local/share/flatpak";
    fs::create_directories(app);
    ASSERT_EQ(run({"install", "--extension-id", kChromiumId}).status, 0);
    auto report = doctorJson();
    EXPECT_EQ(report.statusOf("manifest:chrome-flatpak"), "ok")
        << report.detail("manifest:chrome-flatpak");
    EXPECT_EQ(report.statusOf("flatpak:chrome-flatpak"), "problem");
    EXPECT_THAT(report.detail("flatpak:chrome-flatpak"),
                HasSubstr("route: the host runs inside the sandbox"));
    const std::string folder = "~/.local/share/" + std::string(settings::kAppGroupIdentifier);
    EXPECT_EQ(report.hint("flatpak:chrome-flatpak"),
              "run: flatpak override --user --filesystem=" + folder +
                  " com.google.Chrome (it allows that folder only)");

    // What that command writes.
    writeFile(flatpak / "overrides/com.google.Chrome", "[Context]\nfilesystems=" + folder + ";\n");
    report = doctorJson();
    EXPECT_EQ(report.statusOf("flatpak:chrome-flatpak"), "ok");

    // A copy left by another version is run by the browser, not this binary.
    writeFile(app / "nesk-bridge/nesk-bridge", "#!/bin/sh\n", fs::perms(0755));
    report = doctorJson();
    EXPECT_EQ(report.statusOf("manifest:chrome-flatpak"), "note");
    EXPECT_THAT(report.detail("manifest:chrome-flatpak"), HasSubstr("another nesk-bridge"));

    // Without the network only the wrapper reaches the host, and it needs flatpak-spawn.
    writeFile(flatpak / "app/com.google.Chrome/current/active/metadata",
              "[Context]\nshared=ipc;\n");
    ASSERT_EQ(run({"install", "--extension-id", kChromiumId}).status, 0);
    report = doctorJson();
    EXPECT_EQ(report.statusOf("manifest:chrome-flatpak"), "ok")
        << report.detail("manifest:chrome-flatpak");
    EXPECT_THAT(report.detail("flatpak:chrome-flatpak"),
                HasSubstr("route: a wrapper in the sandbox starts the host outside it"));
    EXPECT_EQ(report.hint("flatpak:chrome-flatpak"),
              "run: flatpak override --user --talk-name=org.freedesktop.Flatpak com.google.Chrome");
    writeFile(flatpak / "overrides/com.google.Chrome",
              "[Context]\nfilesystems=" + folder +
                  ";\n\n[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n");
    report = doctorJson();
    EXPECT_EQ(report.statusOf("flatpak:chrome-flatpak"), "ok");
}

// Doctor looks for the session bus where the product would post: the user's bus under
// /run/user when XDG_RUNTIME_DIR is unset or relative, and only $XDG_RUNTIME_DIR/bus when it is
// absolute. /run is a tmpfs of this test's own, with the user's bus a link to a private daemon.
TEST_F(Doctor, FindsTheSessionBusWhereTheProductPosts) {
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    const auto daemon = platform::parseDBusAddresses(bus.address());
    ASSERT_EQ(daemon.size(), 1u);
    const std::string usersBus = "/run/user/" + std::to_string(::getuid()) + "/bus";
    struct Case {
        std::optional<std::string> runtimeDir;
        std::string status;
        std::string detail;
    };
    Case cases[] = {
        {std::nullopt, "ok", "connected through " + usersBus},
        {"relative/run", "ok", "connected through " + usersBus},
        {(home() / "run").string(), "note", "there is no user bus socket"},
    };
    std::vector<Report> reports;
    // The doctors started inside see the private /run too.
    const bool mounted = test::withOnlyTheUsersBusInRun(daemon.front().name, [&] {
        for (const auto& c : cases) {
            extraEnvironment["XDG_RUNTIME_DIR"] = c.runtimeDir;
            reports.push_back(doctorJson());
        }
    });
    if (!mounted) {
        GTEST_SKIP() << "a private /run is needed, and mounting is not permitted here";
    }
    ASSERT_EQ(reports.size(), std::size(cases));
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(cases[i].runtimeDir.value_or("(unset)"));
        EXPECT_EQ(reports[i].statusOf("sessionBus"), cases[i].status);
        EXPECT_THAT(reports[i].detail("sessionBus"), HasSubstr(cases[i].detail));
    }
}

}  // namespace
}  // namespace nesk::setup
