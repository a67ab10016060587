// SPDX-License-Identifier: MIT
// A Flatpak browser's sandbox, for real: a runtime holding only ldconfig and an app made
// offline in a temporary home, the host installed for it by `install`, granted what install asks
// for, and started inside the sandbox as the browser starts it. Skipped where flatpak or bwrap
// cannot run.
#include "build_settings.hpp"
#include "platform/system/file_system.hpp"
#include "platform/text/json.hpp"
#include "setup/catalog/flatpak_app.hpp"
#include "support/bridge_process.hpp"
#include "support/child_process.hpp"
#include "support/dbus_session.hpp"
#include "support/extension_ids.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/local_server.hpp"
#include "support/pending_stores.hpp"
#include "support/portal_bus.hpp"
#include "support/portal_holders.hpp"
#include "support/real_portal.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <thread>

namespace nesk::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// A Flatpak without home access, as the browsers' own are: the network and nothing else.
constexpr std::string_view kAppId = "com.google.Chrome";
constexpr std::string_view kRuntime = "org.nesk.TestPlatform";

std::vector<JsonValue> repliesIn(std::string_view out) {
    std::vector<JsonValue> replies;
    while (out.size() >= 4) {
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = (length << 8) | static_cast<unsigned char>(out[i]);
        }
        if (out.size() < 4 + length) {
            break;
        }
        replies.push_back(platform::readJson(out.substr(4, length)).value_or(JsonValue()));
        out.remove_prefix(4 + length);
    }
    return replies;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

class FlatpakSandbox : public testing::Test {
  protected:
    void SetUp() override {
        if (!platform::findOnPath("flatpak") || !platform::findOnPath("bwrap")) {
            GTEST_SKIP() << "flatpak and bwrap are not installed";
        }
        if (!isStaticExecutable(NESK_BRIDGE_BINARY)) {
            GTEST_SKIP() << "this build links shared libraries, which the app's runtime lacks";
        }
        if (run("bwrap", {"--ro-bind", "/", "/", "true"}).status != 0) {
            GTEST_SKIP() << "bwrap cannot make a sandbox here";
        }
        ASSERT_NO_FATAL_FAILURE(buildAndInstallApp());
    }

    const fs::path& home() const { return dir.path(); }
    test::EnvironmentChanges environment() const {
        return {{"HOME", home().string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_RUNTIME_DIR", std::nullopt}};
    }

    test::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input = "/dev/null") const {
        test::CapturedChild child(program, args, environment(), input);
        test::CommandResult result;
        if (!child.readToEnd(60s)) {
            ADD_FAILURE() << program << " did not finish";
            return result;
        }
        result.status = child.waitForExit(10s).value_or(-1);
        result.output = child.output();
        result.errors = child.errors();
        return result;
    }
    void mustRun(const std::string& program, const std::vector<std::string>& args) const {
        const auto result = run(program, args);
        ASSERT_EQ(result.status, 0) << program << ": " << result.output << result.errors;
    }

    // The recipe: a runtime is a metadata file and usr/; an app is built on it with build-init
    // and build-finish; both go through a local repository into the user's installation.
    void buildAndInstallApp() {
        const fs::path build = home() / "build";
        const fs::path runtime = build / "runtime";
        test::writeFile(runtime / "metadata", "[Runtime]\nname=" + std::string(kRuntime) +
                                                  "\nruntime=" + std::string(kRuntime) +
                                                  "/x86_64/1\nsdk=" + std::string(kRuntime) +
                                                  "/x86_64/1\n");
        // Flatpak runs the runtime's ldconfig as the sandbox starts; the host needs nothing else.
        for (const char* place : {"usr/bin/ldconfig", "usr/sbin/ldconfig"}) {
            fs::create_directories((runtime / place).parent_path());
            fs::copy_file("/sbin/ldconfig", runtime / place);
        }
        test::writeFile(runtime / "usr/etc/ld.so.conf", "");
        fs::create_directories(runtime / "files");  // what build-export takes for a build dir
        const std::string repo = (build / "repo").string();
        mustRun("flatpak", {"build-export", "--runtime", repo, runtime.string(), "1"});
        mustRun("flatpak", {"--user", "remote-add", "--no-gpg-verify", "local", repo});
        mustRun("flatpak",
                {"--user", "install", "-y", "--noninteractive", "local", std::string(kRuntime)});

        const std::string app = (build / "app").string();
        mustRun("flatpak", {"build-init", app, std::string(kAppId), std::string(kRuntime),
                            std::string(kRuntime), "1"});
        test::writeFile(build / "app/files/bin/browser", "#!/bin/sh\n", fs::perms(0755));
        mustRun("flatpak", {"build-finish", app, "--share=network", "--command=browser"});
        mustRun("flatpak", {"build-export", repo, app});
        mustRun("flatpak",
                {"--user", "install", "-y", "--noninteractive", "local", std::string(kAppId)});
        fs::create_directories(home() / ".var/app" / kAppId);
    }

    // `install` for the app, then the overrides it asks the user to run, run as printed (or not).
    enum class Overrides { run, skipped };
    void installHost(Overrides overrides = Overrides::run) {
        const auto result = test::runBridge(
            {"install", "--browser", "chrome-flatpak", "--extension-id", test::kChromiumId},
            environment());
        ASSERT_EQ(result.status, 0) << result.output << result.errors;
        installOutput = result.output;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            if (const auto at = line.find("run: flatpak override");
                at != std::string::npos && overrides == Overrides::run) {
                auto words = wordsOf(line.substr(at + 5));
                const std::string program = words.front();
                words.erase(words.begin());
                mustRun(program, words);
            }
        }
    }

    // The host as the browser starts it: the manifest's path, inside the app's sandbox.
    test::CommandResult startHostInside(const std::vector<std::string>& frames) const {
        const fs::path manifest = home() / ".var/app" / kAppId /
                                  "config/google-chrome/NativeMessagingHosts" /
                                  (std::string(settings::kHostName) + ".json");
        const auto parsed = platform::readJson(test::contentsOf(manifest));
        EXPECT_TRUE(parsed && parsed->is_object()) << manifest;
        const std::string path(parsed->as_object().at("path").as_string());
        std::string input;
        for (const auto& json : frames) {
            input += test::frame(json);
        }
        test::writeFile(home() / "frames", input);
        return run("flatpak",
                   {"run", "--command=" + path, std::string(kAppId),
                    "chrome-extension://" + std::string(test::kChromiumId) + "/"},
                   (home() / "frames").string());
    }

    test::TempDir dir;
    std::string installOutput;
};

TEST_F(FlatpakSandbox, TheHostInsideReachesTheServerAndQueuesIntoTheRealContainer) {
    test::DbusSession bus;
    test::SignalWatcher signals{bus.address(), "app.nesk"};
    test::FakePortal portal{bus.address(), test::PortalAnswer::opens};
    ASSERT_TRUE(portal.ready());
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour([](const test::RecordedRequest& request) -> test::Behaviour {
        if (request.target == "/ping") {
            return test::Respond{200, R"({"pong":true})"};
        }
        return test::Respond{503, ""};
    });
    ASSERT_NO_FATAL_FAILURE(installHost());
    EXPECT_THAT(installOutput, HasSubstr("runs inside the sandbox"));
    EXPECT_THAT(installOutput, testing::Not(HasSubstr("--talk-name")));

    const auto result = startHostInside(
        {R"({"action":"ping"})", R"({"action":"download","url":"https://h.example/a.zip"})"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const auto replies = repliesIn(result.output);
    ASSERT_EQ(replies.size(), 2u) << result.errors;
    EXPECT_EQ(replies[0], JsonValue(JsonObject{{"pong", true}}));
    EXPECT_EQ(replies[1].as_object().at("status"), JsonValue("queued")) << replies[1];
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) {
        targets.push_back(request.target);
    }
    EXPECT_THAT(targets, testing::UnorderedElementsAre("/ping", "/download"));

    // In the user's own container, where the Nesk application looks, not in the app's folder.
    const test::PendingStores stores(home() / ".local/share");
    ASSERT_TRUE(stores.fileList());
    EXPECT_EQ(test::urlsOf(*stores.fileList()),
              std::vector<std::string>{"https://h.example/a.zip"});
    EXPECT_FALSE(fs::exists(home() / ".var/app" / kAppId / "data" / settings::kAppGroupIdentifier));

    // The change signal and the link's opening passed the sandbox's bus proxy.
    const auto& seen = signals.waitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].member, "pendingDownloadsChanged");
    const auto opened = portal.requests();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].uri, "nesk://add?url=https://h.example/a.zip");
}

// Processes of the binary whose command line holds `word` and whose environment holds `mark`.
std::size_t processesWith(const std::string& word, const std::string& mark) {
    std::size_t found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        if (test::contentsOf(entry.path() / "cmdline").find(word) != std::string::npos &&
            test::contentsOf(entry.path() / "environ").find(mark) != std::string::npos) {
            ++found;
        }
    }
    return found;
}

// A chooser left with the user outlives the host: the binary holds the request in a runtime
// with no shell and no tools, ends on the user's answer, and logs it.
TEST_F(FlatpakSandbox, TheBinaryHoldsALinkLeftWithTheUserAndEndsOnTheUsersAnswer) {
    test::DbusSession bus;
    test::FakePortal portal{bus.address(), test::PortalAnswer::asksTheUser};
    ASSERT_TRUE(portal.ready());
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour([](const test::RecordedRequest&) -> test::Behaviour {
        return test::Respond{503, ""};
    });
    ASSERT_NO_FATAL_FAILURE(installHost());

    // The run ends when the holder does (it writes on the host's stderr): the user answers
    // once the host has gone and the holder is seen alone.
    const std::string home = "HOME=" + this->home().string();
    bool heldAlone = false;
    std::thread user([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto requests = portal.requests();
            if (!requests.empty() &&
                processesWith("chrome-extension://" + std::string(test::kChromiumId), home) == 0 &&
                processesWith("--hold-portal-request", home) == 1) {
                heldAlone = portal.callerStillConnected(requests[0]);
                portal.respond(requests[0], 1);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto result =
        startHostInside({R"({"action":"download","url":"https://h.example/c.zip"})"});
    user.join();
    ASSERT_EQ(result.status, 0) << result.errors;
    const auto replies = repliesIn(result.output);
    ASSERT_EQ(replies.size(), 1u) << result.errors;
    EXPECT_EQ(replies[0].as_object().at("status"), JsonValue("queued")) << replies[0];
    EXPECT_TRUE(heldAlone) << result.errors;
    EXPECT_EQ(portal.requests().size(), 1u);
    EXPECT_THAT(result.errors,
                HasSubstr("Link not opened: the user cancelled the desktop portal's chooser"));
    EXPECT_EQ(processesWith("--hold-portal-request", home), 0u);
}

// The desktop's own portal, which knows the caller for the app through the sandbox's bus proxy.
class FlatpakSandboxAndTheRealPortal : public FlatpakSandbox {
  protected:
    void startPortal(const std::vector<std::string>& handlers,
                     const std::optional<std::string>& defaultHandler) {
        ASSERT_NO_FATAL_FAILURE(test::startRealPortalOrSkip(portal, handlers, defaultHandler));
        if (IsSkipped()) {
            return;
        }
        busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", portal->address());
        server.setBehaviour([](const test::RecordedRequest&) -> test::Behaviour {
            return test::Respond{503, ""};
        });
        ASSERT_NO_FATAL_FAILURE(installHost());
    }

    std::optional<test::RealDesktopPortal> portal;
    std::optional<test::ScopedEnvVar> busAddress;
    test::FixtureServer server{test::kLocalServerPort};
};

TEST_F(FlatpakSandboxAndTheRealPortal, TheRegisteredHandlerOpensTheLinkOnce) {
    ASSERT_NO_FATAL_FAILURE(startPortal({"nesk"}, "nesk"));
    if (IsSkipped()) {
        return;
    }
    const auto result =
        startHostInside({R"({"action":"download","url":"https://h.example/a.zip"})"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const auto replies = repliesIn(result.output);
    ASSERT_EQ(replies.size(), 1u) << result.errors;
    EXPECT_EQ(replies[0].as_object().at("status"), JsonValue("queued")) << replies[0];

    const auto openings = portal->waitForOpenings(1, 30s);
    ASSERT_EQ(openings.size(), 1u) << result.errors;
    EXPECT_EQ(openings[0].link, "nesk://add?url=https://h.example/a.zip");
    EXPECT_EQ(portal->waitForOpenings(2, 2s).size(), 1u);
    EXPECT_FALSE(portal->chooserShown());
    EXPECT_THAT(result.errors, testing::Not(HasSubstr("Link not opened")));
}

// The user's Escape in the real chooser, while the binary holds the request outside the host.
TEST_F(FlatpakSandboxAndTheRealPortal, TheUsersEscapeInTheChooserOpensNothing) {
    ASSERT_NO_FATAL_FAILURE(startPortal({"nesk", "nesk-other"}, std::nullopt));
    if (IsSkipped()) {
        return;
    }
    // The run ends when the holder does.
    bool pressed = false;
    std::thread user([&] { pressed = portal->pressInChooser("Escape"); });
    const auto result =
        startHostInside({R"({"action":"download","url":"https://h.example/c.zip"})"});
    user.join();
    ASSERT_TRUE(pressed) << "no chooser showed: " << result.errors;
    ASSERT_EQ(result.status, 0) << result.errors;
    const auto replies = repliesIn(result.output);
    ASSERT_EQ(replies.size(), 1u) << result.errors;
    EXPECT_EQ(replies[0].as_object().at("status"), JsonValue("queued")) << replies[0];
    EXPECT_THAT(result.errors,
                HasSubstr("Link not opened: the user cancelled the desktop portal's chooser"));
    EXPECT_TRUE(portal->waitForOpenings(1, 2s).empty());
    EXPECT_EQ(processesWith("--hold-portal-request", "HOME=" + home().string()), 0u);
}

// The user's pick is remembered for the app the portal took the caller for: the Flatpak's id.
TEST_F(FlatpakSandboxAndTheRealPortal, TheUsersChoiceOpensTheLinkAndIsRememberedForTheApp) {
    ASSERT_NO_FATAL_FAILURE(startPortal({"nesk", "nesk-other"}, std::nullopt));
    if (IsSkipped()) {
        return;
    }
    bool pressed = false;
    std::thread user([&] { pressed = portal->pressInChooser("Return"); });
    const auto result =
        startHostInside({R"({"action":"download","url":"https://h.example/d.zip"})"});
    user.join();
    ASSERT_TRUE(pressed) << "no chooser showed: " << result.errors;
    ASSERT_EQ(result.status, 0) << result.errors;
    const auto openings = portal->waitForOpenings(1, 30s);
    ASSERT_EQ(openings.size(), 1u) << result.errors;
    EXPECT_EQ(openings[0].link, "nesk://add?url=https://h.example/d.zip");
    EXPECT_EQ(portal->rememberedChoices(),
              (std::map<std::string, std::string>{{std::string(kAppId), openings[0].handler}}));
    EXPECT_EQ(portal->waitForOpenings(2, 2s).size(), 1u);
    EXPECT_THAT(result.errors, testing::Not(HasSubstr("Link not opened")));
    EXPECT_EQ(processesWith("--hold-portal-request", "HOME=" + home().string()), 0u);
}

// Without the folder granted, the sandbox has a home of its own: a container made there would
// hold the record only until the sandbox ends. The host says so and the link still goes out.
TEST_F(FlatpakSandbox, WithoutTheGrantNoContainerIsMadeInsideTheSandbox) {
    test::DbusSession bus;
    test::FakePortal portal{bus.address(), test::PortalAnswer::opens};
    ASSERT_TRUE(portal.ready());
    test::FixtureServer server{test::kLocalServerPort};
    server.setBehaviour([](const test::RecordedRequest&) -> test::Behaviour {
        return test::Respond{503, ""};
    });
    ASSERT_NO_FATAL_FAILURE(installHost(Overrides::skipped));

    const auto result =
        startHostInside({R"({"action":"download","url":"https://h.example/b.zip"})"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const auto replies = repliesIn(result.output);
    ASSERT_EQ(replies.size(), 1u) << result.errors;
    EXPECT_EQ(replies[0].as_object().at("status"), JsonValue("queued")) << replies[0];
    EXPECT_THAT(result.errors, HasSubstr("not shared with this sandbox"));
    const auto opened = portal.requests();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].uri, "nesk://add?url=https://h.example/b.zip");
}

}  // namespace
}  // namespace nesk::setup
