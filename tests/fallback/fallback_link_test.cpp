// SPDX-License-Identifier: MIT
// The fallback link: query escaping and the members a link carries.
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

// An opener's command line is readable by every user of the machine; the pending record keeps
// the cookies and the referer.
TEST(BuildFallbackLink, AnOpenersCopyCarriesNoCookiesAndNoReferer) {
    const JsonObject payload{
        {"filename", "a.zip"}, {"cookies", "SESSIONID=s3cret"}, {"referer", "https://r/?t=1"}};
    EXPECT_EQ(buildFallbackLink("U", payload, LinkReader::opener),
              "nesk://add?url=U&filename=a.zip");
    EXPECT_EQ(buildFallbackLink("U", JsonObject{{"cookies", "c"}}, LinkReader::opener),
              "nesk://add?url=U");
    // The url member is the download's own address, left whole even where it looks like members.
    EXPECT_EQ(buildFallbackLink("https://h/?a=1&cookies=2", payload, LinkReader::opener),
              "nesk://add?url=https://h/?a=1&cookies=2&filename=a.zip");
}

TEST(DeepLinkForOpener, TakesOutCookiesAndRefererItemsAsTheApplicationReadsThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"nesk://add?url=A&cookies=c&referer=r&filename=f", "nesk://add?url=A&filename=f"},
        {"tovrek://add?COOKIES=c&%72eferer=r&Referer&x=1", "tovrek://add?x=1"},
        {"nesk://add?cookiesX=1&xcookies=2&cookie=3", "nesk://add?cookiesX=1&xcookies=2&cookie=3"},
        {"nesk://add?cookies=a%26b%3Dc&url=https%3A%2F%2Fh%2F",
         "nesk://add?url=https%3A%2F%2Fh%2F"},
        {"nesk://add?cookies=c", "nesk://add"},
        {"nesk://add?url=A&cookies=c#cookies=frag", "nesk://add?url=A#cookies=frag"},
        {"nesk://add/path", "nesk://add/path"},
        {"nesk://add?url=A&&b", "nesk://add?url=A&&b"},
    };
    for (const auto& [link, forOpener] : cases) {
        EXPECT_EQ(deepLinkForOpener(link), forOpener) << link;
    }
}

}  // namespace
}  // namespace nesk::fallback
