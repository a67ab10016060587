#include "fallback/fallback_link.hpp"

#include <gtest/gtest.h>

namespace nesk::fallback {
namespace {

TEST(PercentEncodeForQuery, EscapesAllButWhatAQueryAllows) {
    const std::pair<const char*, const char*> cases[] = {
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"x#y", "x%23y"},
        {"say \"hi\"", "say%20%22hi%22"},
        {"\xC3\xBC", "%C3%BC"},         // ü
        {"\xE2\x82\xAC", "%E2%82%AC"},  // €
        {"&=?/:@+,;", "&=?/:@+,;"},
        {"-._~!$'()*", "-._~!$'()*"},
        {"%2F", "%252F"},
        {"<>[]{}|\\^`", "%3C%3E%5B%5D%7B%7D%7C%5C%5E%60"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(percentEncodeForQuery(text), std::optional<std::string>(encoded)) << text;
    }
}

TEST(PercentEncodeForQuery, FailsForTextThatIsNotUtf8) {
    EXPECT_FALSE(percentEncodeForQuery("\xED\xA0\x80"));  // an unpaired surrogate
    EXPECT_FALSE(percentEncodeForQuery("\xFF"));
}

// A page chooses the file name; it must not be able to add or replace members of the link.
TEST(BuildFallbackLink, MemberValuesCannotPoseAsOtherMembers) {
    const JsonObject payload{{"filename", "x&cookies=evil&url=https://evil/"},
                             {"referer", "https://r/?a=1+2"}};
    EXPECT_EQ(buildFallbackLink("https://h/?q=1&r=2", payload),
              "nesk://add?url=https://h/?q=1&r=2"
              "&filename=x%26cookies%3Devil%26url%3Dhttps://evil/&referer=https://r/?a%3D1%2B2");
}

TEST(BuildFallbackLink, MembersInOrderFromStringsOnly) {
    struct Case {
        JsonObject payload;
        const char* link;
    };
    const Case cases[] = {
        {{}, "nesk://add?url=U"},
        {{{"referer", "r"}, {"cookies", "c=1; d"}, {"title", "t"}},
         "nesk://add?url=U&cookies=c%3D1;%20d&referer=r"},
        {{{"filename", ""}, {"cookies", "c"}}, "nesk://add?url=U&filename=&cookies=c"},
        {{{"filename", 5}, {"cookies", nullptr}, {"referer", "\xFF"}}, "nesk://add?url=U"},
        {{{"filename", "a b.zip"}, {"cookies", "k"}, {"referer", "https://r/"}},
         "nesk://add?url=U&filename=a%20b.zip&cookies=k&referer=https://r/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildFallbackLink("U", c.payload), c.link);
    }
}

}  // namespace
}  // namespace nesk::fallback
