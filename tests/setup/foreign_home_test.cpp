// SPDX-License-Identifier: MIT
// Set-up in a home that is not the runner's: `install` as root into a user's home, and doctor
// as a user whose manifest folder root made. The real binary; root plays both sides.
#include "platform/text/json.hpp"
#include "support/child_process.hpp"
#include "support/extension_ids.hpp"
#include "support/files.hpp"
#include "support/no_system_manifests.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace nesk::setup {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

constexpr uid_t kNobody = 65534;

class ForeignHome : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a home of another user's needs root to make";
        }
        if (!canHideSystemManifests() && machineHasSystemManifests()) {
            GTEST_SKIP() << "this machine's own system-wide manifests would be reported";
        }
        // A browser of theirs, found by its folder.
        fs::create_directories(home() / ".config/chromium");
    }
    const fs::path& home() const { return dir.path(); }
    test::EnvironmentChanges environment() const {
        return {{"HOME", home().string()},
                {"PATH", (home() / "bin").string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_RUNTIME_DIR", (home() / "run").string()},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"DESTDIR", std::nullopt}};
    }
    // Everything in the home becomes nobody's.
    void giveHomeAway() {
        for (const auto& entry : fs::recursive_directory_iterator(home())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chown(home().c_str(), kNobody, kNobody), 0);
    }

    test::TempDir dir;
};

TEST_F(ForeignHome, InstallAsRootIntoAUsersHomeIsRefusedWithTheCommandToRun) {
    giveHomeAway();
    const auto result = runWithoutSystemManifests(
        {"install", "--browser", "chromium", "--extension-id", test::kChromiumId}, environment());
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_THAT(result.errors, HasSubstr("belongs to nobody"));
    EXPECT_THAT(result.errors, HasSubstr("run it as them: sudo -u nobody -H "));
    EXPECT_THAT(result.errors, HasSubstr(" install --browser chromium --extension-id " +
                                         std::string(test::kChromiumId)));
    EXPECT_FALSE(fs::exists(home() / ".config/chromium/NativeMessagingHosts"));
}

TEST_F(ForeignHome, DoctorReportsAManifestFolderTheUserCannotWrite) {
    // Root made the folder through sudo -E, say; the rest of the home is the user's.
    giveHomeAway();
    const fs::path folder = home() / ".config/chromium/NativeMessagingHosts";
    fs::create_directory(folder);
    const auto checkOf = [&] {
        const auto result =
            runWithoutSystemManifests("/usr/bin/setpriv",
                                      {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       NESK_BRIDGE_BINARY, "doctor", "--json"},
                                      environment());
        const auto value = platform::readJson(result.output);
        EXPECT_TRUE(value && value->is_object()) << result.output << result.errors;
        if (value && value->is_object()) {
            for (const auto& check : value->as_object().at("checks").as_array()) {
                if (check.at("id") == JsonValue("folder:chromium")) {
                    return std::optional<JsonObject>(check.as_object());
                }
            }
        }
        return std::optional<JsonObject>();
    };
    const auto check = checkOf();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->at("status"), JsonValue("problem"));
    EXPECT_THAT(std::string(check->at("detail").as_string()), HasSubstr(folder.string()));
    EXPECT_EQ(check->at("hint"),
              JsonValue("make it yours again: sudo chown -R \"$(id -un)\" " + folder.string()));

    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(checkOf(), std::nullopt);
}

}  // namespace
}  // namespace nesk::setup
