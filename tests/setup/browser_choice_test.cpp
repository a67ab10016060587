// SPDX-License-Identifier: MIT
// Which catalog entries a set of --browser names chooses, against real folders in a temp home.
#include "setup/catalog/browser_catalog.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nesk::setup {
namespace {

namespace fs = std::filesystem;

struct Chosen {
    std::string id;
    bool named;

    bool operator==(const Chosen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Chosen& chosen) {
    return out << chosen.id << (chosen.named ? " (named)" : "");
}

TEST(BrowserChoice, NamesChooseEntriesInCatalogOrder) {
    struct Case {
        const char* what;
        std::vector<const char*> folders;  // below the home; config home is home/.config
        std::vector<std::string> names;
        std::vector<Chosen> expected;
        std::vector<std::string> unknown;
    };
    const Case cases[] = {
        {"no names: every packaging found",
         {".config/chromium", "snap/firefox", ".var/app/com.brave.Browser"},
         {},
         {{"chromium", false}, {"brave-flatpak", false}, {"firefox-snap", false}},
         {}},
        {"no names and nothing found", {}, {}, {}, {}},
        {"a bare name with nothing found is its native packaging, named",
         {},
         {"chromium"},
         {{"chromium", true}},
         {}},
        {"a bare name means the packagings of it that are found",
         {".var/app/org.chromium.Chromium", "snap/chromium", ".mozilla"},
         {"chromium"},
         {{"chromium-flatpak", false}, {"chromium-snap", false}},
         {}},
        {"aliases are bare names",
         {".var/app/com.microsoft.Edge"},
         {"google-chrome", "microsoft-edge"},
         {{"chrome", true}, {"edge-flatpak", false}},
         {}},
        {"a packaging name chooses that one, found or not",
         {".mozilla"},
         {"firefox-flatpak"},
         {{"firefox-flatpak", true}},
         {}},
        {"catalog order, each once",
         {},
         {"waterfox", "chromium", "waterfox", "chromium-snap"},
         {{"chromium", true}, {"chromium-snap", true}, {"waterfox", true}},
         {}},
        {"unknown names are set apart, letter case counting",
         {},
         {"Chromium", "opera", "chrome-snap", "x"},
         {{"opera", true}},
         {"Chromium", "chrome-snap", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        for (const char* folder : c.folders) {
            fs::create_directories(home.path() / folder);
        }
        const UserDirs dirs{home.path(), home.path() / ".config", home.path() / ".local/share"};
        std::vector<std::string> unknown;
        const auto choices = chooseBrowsers(
            c.names, [&](const BrowserEntry& entry) { return foundForUser(entry, dirs); }, unknown);
        std::vector<Chosen> chosen;
        for (const auto& choice : choices) {
            chosen.push_back({choice.entry->id, choice.named});
        }
        EXPECT_EQ(chosen, c.expected);
        EXPECT_EQ(unknown, c.unknown);
    }
}

}  // namespace
}  // namespace nesk::setup
