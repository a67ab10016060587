// SPDX-License-Identifier: MIT
// Message intake: the form test, its one reply to malformed messages, and the shipped handler.
#include "endpoint/safari_web_extension_handler.hpp"
#include "support/fixture_server.hpp"
#include "support/recording.hpp"

#include <gtest/gtest.h>

namespace nesk::endpoint {
namespace {

using platform::ExtensionItem;
using platform::ForeignItem;
using platform::InputItem;
using test::RecordingContext;

ExtensionItem itemWith(JsonObject userInfo) {
    return ExtensionItem{std::move(userInfo)};
}
ExtensionItem itemWithMessage(JsonValue message) {
    return itemWith(JsonObject{{platform::SFExtensionMessageKey, std::move(message)}});
}

class Intake : public testing::Test {
  protected:
    test::FixtureServer server;
    test::RecordingLogSink log;
    std::shared_ptr<SafariWebExtensionHandler> handler =
        SafariWebExtensionHandler::initWithLocalServerURLForTesting(server.baseURL());
};

TEST_F(Intake, MalformedMessagesAreAnsweredAtOnce) {
    struct Case {
        const char* name;
        std::vector<InputItem> items;
        const char* debugArgument;
    };
    const JsonObject validMessage{{"action", "ping"}};
    const Case cases[] = {
        {"no input items", {}, "nil"},
        {"first item foreign, second valid", {ForeignItem{}, itemWithMessage(validMessage)}, "nil"},
        {"no userInfo", {ExtensionItem{}}, "nil"},
        {"no message key", {itemWith(JsonObject{{"other", validMessage}})}, "nil"},
        {"a string", {itemWithMessage("ping")}, R"("ping")"},
        {"a number", {itemWithMessage(5)}, "5"},
        {"a list", {itemWithMessage(JsonArray{validMessage})}, R"([{"action":"ping"}])"},
        {"no action", {itemWithMessage(JsonObject{{"url", "x"}})}, R"({"url":"x"})"},
        {"numeric action", {itemWithMessage(JsonObject{{"action", 5}})}, R"({"action":5})"},
        {"null action", {itemWithMessage(JsonObject{{"action", nullptr}})}, R"({"action":null})"},
        {"boolean action", {itemWithMessage(JsonObject{{"action", true}})}, R"({"action":true})"},
        {"list action",
         {itemWithMessage(JsonObject{{"action", JsonArray{"ping"}}})},
         R"({"action":["ping"]})"},
        {"object action",
         {itemWithMessage(JsonObject{{"action", JsonObject{}}})},
         R"({"action":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t linesBefore = log.lines().size();
        auto context = std::make_shared<RecordingContext>(c.items);
        handler->beginRequestWithExtensionContext(context);

        // Answered synchronously, before the call returned.
        const auto completions = context->completions();
        ASSERT_EQ(completions.size(), 1u);
        ASSERT_EQ(completions[0].size(), 1u);
        ASSERT_TRUE(completions[0][0].userInfo);
        EXPECT_EQ(*completions[0][0].userInfo,
                  (JsonObject{{platform::SFExtensionMessageKey,
                               JsonObject{{"error", "Invalid message format"}}}}));

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), linesBefore + 2);
        const auto& debug = lines[linesBefore];
        EXPECT_EQ(debug.level, platform::LogLevel::debug);
        EXPECT_EQ(debug.format, "Received message from Safari extension: %s");
        EXPECT_EQ(debug.argument, std::optional<std::string>(c.debugArgument));
        EXPECT_EQ(debug.subsystem, "app.nesk.extension");
        EXPECT_EQ(debug.category, "handler");
        const auto& error = lines[linesBefore + 1];
        EXPECT_EQ(error.level, platform::LogLevel::error);
        EXPECT_EQ(error.format, "Invalid message format received from extension");
        EXPECT_FALSE(error.argument);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Intake, EmptyActionIsWellFormedButNamesNoRoute) {
    auto context = RecordingContext::withMessage(JsonObject{{"action", ""}});
    handler->beginRequestWithExtensionContext(context);
    EXPECT_EQ(context->waitForReply(), (JsonObject{{"error", "unknown action"}}));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Unknown action requested: %s|"});
}

TEST_F(Intake, WellFormedMessageReachesTheServerWhole) {
    server.setBehaviour(test::Respond{200, R"({"received":true})"});
    const JsonObject message{{"action", "batch"},
                             {"urls", JsonArray{"a", "b"}},
                             {"n", 1.5},
                             {"flag", false},
                             {"none", nullptr}};
    auto context = RecordingContext::withMessage(message);
    handler->beginRequestWithExtensionContext(context);
    EXPECT_EQ(context->waitForReply(), (JsonObject{{"received", true}}));
    ASSERT_EQ(server.requests().size(), 1u);
    auto body = platform::readJson(server.requests()[0].body);
    ASSERT_TRUE(body);
    JsonObject expected = message;
    expected.erase("action");
    EXPECT_EQ(*body, expected);
    EXPECT_EQ(context->completions().size(), 1u);
}

TEST(Handler, ShippedHandlerTalksToTheLocalServer) {
    EXPECT_EQ(SafariWebExtensionHandler::init()->localServerURL, "http://127.0.0.1:6543");
}

}  // namespace
}  // namespace nesk::endpoint
