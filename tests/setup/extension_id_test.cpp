// SPDX-License-Identifier: MIT
// What kind of extension id a text is, and the Chromium origin form of one.
#include "setup/catalog/host_manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nesk::setup {
namespace {

TEST(ExtensionId, KindFollowsTheBrowsersForms) {
    using enum ExtensionIdKind;
    const std::string chromiumId = "abcdefghijklmnopabcdefghijklmnop";
    struct Case {
        std::string id;
        ExtensionIdKind kind;
    };
    const Case cases[] = {
        {chromiumId, chromium},
        {std::string(32, 'p'), chromium},
        {chromiumId.substr(1), unrecognised},                // 31 letters
        {chromiumId + "a", unrecognised},                    // 33
        {"abcdefghijklmnopabcdefghijklmnoq", unrecognised},  // q is past p
        {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", unrecognised},
        {"chrome-extension://" + chromiumId + "/", unrecognised},  // the origin, not the id
        {"bridge@nesk.app", firefox},
        {"@x", firefox},
        {"{8a7b5c1e-0000-4d2a-9f3b-123456789abc}", firefox},
        {"{}", unrecognised},
        {"{abc", unrecognised},
        {"bridge nesk@app", unrecognised},  // a blank
        {"bridge@nesk.app\n", unrecognised},
        {"bridge.nesk.app", unrecognised},
        {"", unrecognised},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyExtensionId(c.id), c.kind) << '"' << c.id << '"';
    }
}

TEST(ExtensionId, TheChromiumOriginHoldsExactlyOneIdAndTheSlash) {
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    EXPECT_EQ(chromiumOrigin(id), "chrome-extension://" + id + "/");
    EXPECT_EQ(idOfChromiumOrigin(chromiumOrigin(id)), std::optional<std::string_view>(id));
    const std::string refused[] = {"chrome-extension://" + id,
                                   "chrome-extension://" + id + "//",
                                   "chrome-extension://bridge@nesk.app/",
                                   "moz-extension://" + id + "/",
                                   id,
                                   ""};
    for (const auto& origin : refused) {
        EXPECT_EQ(idOfChromiumOrigin(origin), std::nullopt) << origin;
    }
}

}  // namespace
}  // namespace nesk::setup
