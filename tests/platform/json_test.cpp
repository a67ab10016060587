// SPDX-License-Identifier: MIT
// The JSON reader and writer: top-level rules, depth, exact doubles, both layouts.
#include "platform/text/json.hpp"

#include <gtest/gtest.h>

#include <random>

namespace nesk::platform {
namespace {

TEST(JsonReader, TopLevelRules) {
    struct Case {
        const char* text;
        bool asBody;
        bool asFrame;
    };
    const Case cases[] = {
        {"{}", true, true},
        {"[1,2]", true, true},
        {"true", false, true},
        {"42", false, true},
        {"\"s\"", false, true},
        {"null", false, true},
        {"", false, false},
        {"{", false, false},
        {"{} x", false, false},
        {"{\"a\":1,}", false, false},
        {"/*c*/{}", false, false},
        {"1e400", false, false},
        {"{\"a\":\"\xff\"}", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readJson(c.text).has_value(), c.asBody) << c.text;
        EXPECT_EQ(readJson(c.text, TopLevel::anyValue).has_value(), c.asFrame) << c.text;
    }
}

TEST(JsonReader, DepthLimit) {
    const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    const std::string deep = "[" + ok + "]";
    EXPECT_TRUE(readJson(ok));
    EXPECT_FALSE(readJson(deep));
}

TEST(JsonReader, DoublesReadAndWriteBackExactly) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> timestamps(1.6e9, 1.9e9);
    for (int i = 0; i < 20000; ++i) {
        const double original = timestamps(random);
        JsonArray list{JsonObject{{"timestamp", original}}};
        const auto text = writeJsonPretty(list);
        ASSERT_TRUE(text);
        const auto back = readJson(*text);
        ASSERT_TRUE(back);
        const JsonValue& timestamp = back->as_array()[0].as_object().at("timestamp");
        ASSERT_TRUE(timestamp.is_double()) << *text;
        ASSERT_EQ(timestamp.get_double(), original) << *text;
    }
}

TEST(JsonWriter, CompactAndPretty) {
    JsonObject object{{"a", 1}, {"b", JsonArray{true, nullptr, 2.5}}, {"c", JsonObject{}}};
    EXPECT_EQ(writeJson(object), R"({"a":1,"b":[true,null,2.5],"c":{}})");
    EXPECT_EQ(writeJsonPretty(object),
              "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    2.5\n  ],\n  \"c\": {}\n}");
    EXPECT_EQ(writeJson(JsonValue(3.0)), "3.0");
    EXPECT_EQ(writeJson(JsonValue("q\"\\\n\x01/é")), "\"q\\\"\\\\\\n\\u0001/é\"");
}

// The writer scans plain text a word at a time: a byte that needs care is caught wherever it
// falls in or across a word, and bad UTF-8 is refused wherever it is.
TEST(JsonWriter, EscapesAndChecksEveryPositionInAString) {
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {"\x1f", "\\u001f"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x7f", "\x7f"},
        {"é", "é"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string before(at, 'a'), after(19 - at, 'z');
        for (const auto& [raw, escaped] : specials) {
            const std::string text = before + raw + after;
            EXPECT_EQ(writeJson(JsonValue(text)), "\"" + before + escaped + after + "\"")
                << "at " << at;
            const auto back = readJson("[" + *writeJson(JsonValue(text)) + "]");
            ASSERT_TRUE(back) << "at " << at;
            EXPECT_EQ(back->as_array().at(0).as_string(), text);
        }
        for (const std::string bad :
             {"\xc3", "\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"}) {
            EXPECT_FALSE(writeJson(JsonValue(before + bad + after))) << "at " << at;
            EXPECT_FALSE(isValidUtf8(before + bad + after)) << "at " << at;
        }
    }
}

TEST(JsonWriter, RefusesWhatIsNotValidJson) {
    EXPECT_FALSE(writeJson(JsonObject{{"x", std::numeric_limits<double>::infinity()}}));
    EXPECT_FALSE(writeJson(JsonObject{{"x", std::nan("")}}));
    EXPECT_FALSE(writeJson(JsonObject{{"x", "\xc3"}}));
    EXPECT_FALSE(writeJson(JsonObject{{"\xed\xa0\x80", 1}}));  // a lone surrogate
}

}  // namespace
}  // namespace nesk::platform
