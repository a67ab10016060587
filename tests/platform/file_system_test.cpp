// SPDX-License-Identifier: MIT
// Directory trees made in a temp dir, and the rule for a name that stands for one directory.
#include "platform/system/file_system.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace nesk::platform {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(FileSystem, MakeDirectoriesMakesOnlyWhatIsMissing) {
    test::TempDir dir;
    const fs::path existing = dir.path() / "kept";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0750);
    const mode_t oldMask = ::umask(022);

    EXPECT_FALSE(makeDirectories(existing / "a/b", 0777, DirectoryMode::umaskApplied));
    EXPECT_EQ(modeOf(existing), 0750u) << "a level that was there keeps its mode";
    EXPECT_EQ(modeOf(existing / "a"), 0755u);
    EXPECT_EQ(modeOf(existing / "a/b"), 0755u);

    EXPECT_FALSE(makeDirectories(dir.path() / "x/y", 0777, DirectoryMode::exact));
    EXPECT_EQ(modeOf(dir.path() / "x"), 0777u);
    EXPECT_EQ(modeOf(dir.path() / "x/y"), 0777u);
    ::umask(oldMask);

    EXPECT_FALSE(makeDirectories(existing / "a/b", 0700)) << "all there already";
    std::ofstream(dir.path() / "file") << "in the way";
    EXPECT_EQ(makeDirectories(dir.path() / "file/below", 0700),
              std::make_error_code(std::errc::not_a_directory));
    EXPECT_FALSE(fs::exists(dir.path() / "file/below"));
}

TEST(FileSystem, ASingleDirectoryNameCannotClimbOut) {
    for (const char* name : {"group.app.nesk", "a", "..a", "a..", "...", ".hidden"}) {
        EXPECT_TRUE(isSingleDirectoryName(name)) << name;
    }
    using namespace std::string_view_literals;
    for (const auto name : {""sv, "."sv, ".."sv, "a/b"sv, "/a"sv, "a/"sv, "a\0b"sv}) {
        EXPECT_FALSE(isSingleDirectoryName(name)) << name;
    }
}

}  // namespace
}  // namespace nesk::platform
