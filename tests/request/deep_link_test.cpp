// SPDX-License-Identifier: MIT
// The deep-link rules: prefix, query items, and the three unpackings.
#include "request/deep_link.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace nesk::request {

bool operator==(const QueryItem& a, const QueryItem& b) {
    return a.name == b.name && a.value == b.value;
}

void PrintTo(const QueryItem& item, std::ostream* out) {
    *out << item.name << (item.value ? "=" + *item.value : std::string(" (no value)"));
}

// Printed field by field when a case fails.
void PrintTo(const DownloadDetails& f, std::ostream* out) {
    *out << f.url;
    for (const auto& field : {f.filename, f.cookies, f.referer, f.userAgent, f.mimeType}) {
        *out << " | " << field.value_or("(absent)");
    }
}

namespace {

JsonObject object(std::string_view text) {
    auto value = platform::readJson(text);
    if (!value || !value->is_object()) {
        ADD_FAILURE() << "bad fixture: " << text;
        return {};
    }
    return value->as_object();
}

std::string text(const JsonObject& value) {
    return platform::writeJson(value).value_or("?");
}

TEST(DeepLink, PrefixIsExactAndAtTheStart) {
    const std::pair<const char*, bool> cases[] = {
        {"nesk://add?url=A", true},   {"tovrek://add?url=A", true}, {"nesk://", true},
        {"nesk:// x", true},  // the prefix alone decides, not whether the rest splits
        {"NESK://add", false},        {"Nesk://add", false},        {"TovRek://add", false},
        {"nesk:add", false},          {"nesk:/add", false},         {" nesk://add", false},
        {"https://x/nesk://", false},
    };
    for (const auto& [link, expected] : cases) {
        EXPECT_EQ(isDeepLink(link), expected) << link;
    }
}

TEST(DeepLink, QueryItems) {
    using Items = std::vector<QueryItem>;
    const std::pair<const char*, std::optional<Items>> cases[] = {
        {"nesk://add?a&b=&c=x=y?z&d=1#e=2",
         Items{{"a", std::nullopt}, {"b", ""}, {"c", "x=y?z"}, {"d", "1"}}},
        {"nesk://add?url=A%26B%3DC&p=%2Fx%2f&q=a+b",
         Items{{"url", "A&B=C"}, {"p", "/x/"}, {"q", "a+b"}}},
        {"nesk://add?na%6De=%C3%A9", Items{{"name", "é"}}},
        {"nesk://add", Items{}},
        {"nesk://add?", Items{}},
        {"nesk://add?#url=A", Items{}},
        {"nesk://add#frag?url=A", Items{}},
        // Not UTF-8 once decoded: such a name is dropped, such a value is absent.
        {"nesk://add?%FF=A&url=%C3&v=%E2%82%AC", Items{{"url", std::nullopt}, {"v", "€"}}},
        {"nesk://add?url=a b", std::nullopt},
        {"nesk://add?url=100%", std::nullopt},
        {"nesk://add?url=%zz", std::nullopt},
        {"nesk://[::1/?url=A", std::nullopt},
    };
    for (const auto& [link, expected] : cases) {
        EXPECT_EQ(deepLinkQueryItems(link), expected) << link;
    }
}

TEST(DeepLink, FirstMatchingItemDecidesEvenWithoutValue) {
    const std::vector<QueryItem> items{
        {"urlx", "X"}, {"TITLE", std::nullopt}, {"filename", "F"}, {"title", "T"}, {"Url", "U"}};
    using enum NameMatch;
    EXPECT_EQ(firstQueryValue(items, {"filename", "title"}, caseInsensitive), std::nullopt);
    EXPECT_EQ(firstQueryValue(items, {"title", "filename"}, exact), "F");
    EXPECT_EQ(firstQueryValue(items, {"url"}, caseInsensitive), "U");
    EXPECT_EQ(firstQueryValue(items, {"url"}, exact), std::nullopt);
    EXPECT_EQ(firstQueryValue(items, {"cookies"}, caseInsensitive), std::nullopt);
}

TEST(DeepLink, OutgoingBody) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"url":"nesk://add?URL=A&Filename=F&COOKIES=c&Referer=r","title":"t","userAgent":"x"})",
         R"({"url":"A","filename":"F","cookies":"c","referer":"r","title":"t","userAgent":"x"})"},
        {R"({"url":"tovrek://add?u=A&ua=U&mime=M&userAgent=U2&mimeType=M2"})", R"({"url":"A"})"},
        {R"({"url":"nesk://add?link=A&url=B&title=T&filename=F"})",
         R"({"url":"A","filename":"T"})"},
        {R"({"url":"nesk://add?url&url=A&filename&filename=F"})",
         R"({"url":"nesk://add?url&url=A&filename&filename=F"})"},
        {R"({"url":"nesk://add?url=&cookies="})", R"({"url":"","cookies":""})"},
        {R"({"url":"nesk://add?url=A%26B%3DC&filename=a+b"})",
         R"({"url":"A&B=C","filename":"a+b"})"},
        {R"({"url":"nesk://add?url=nesk%3A%2F%2Fx"})", R"({"url":"nesk://x"})"},
        {R"({"url":"nesk://add?url=%FF&filename=%FF"})",
         R"({"url":"nesk://add?url=%FF&filename=%FF"})"},
        // Whatever the sender put under a detail's name stays, whatever its type.
        {R"({"url":"nesk://add?url=A&filename=Q&cookies=c&referer=r","filename":"M","cookies":null,"referer":3})",
         R"({"url":"A","filename":"M","cookies":null,"referer":3})"},
        {R"({"url":"nesk://add?filename=Q","filename":""})",
         R"({"url":"nesk://add?filename=Q","filename":""})"},
        // Unchanged: no deep link, no split, nothing to find.
        {R"({"url":"NESK://add?url=A"})", R"({"url":"NESK://add?url=A"})"},
        {R"({"url":"Tovrek://add?url=A"})", R"({"url":"Tovrek://add?url=A"})"},
        {R"({"url":"https://x/?url=A"})", R"({"url":"https://x/?url=A"})"},
        {R"({"url":"nesk://add?url=a b&filename=F"})",
         R"({"url":"nesk://add?url=a b&filename=F"})"},
        {R"({"url":"nesk://add"})", R"({"url":"nesk://add"})"},
        {R"({"url":"nesk://add?"})", R"({"url":"nesk://add?"})"},
        {R"({"url":7,"filename":"F"})", R"({"url":7,"filename":"F"})"},
        {R"({"link":"nesk://add?url=A"})", R"({"link":"nesk://add?url=A"})"},
    };
    for (const auto& [before, after] : cases) {
        JsonObject body = object(before);
        unpackOutgoingDeepLink(body);
        EXPECT_EQ(body, object(after)) << before << "\n  gave " << text(body);
    }
}

TEST(DeepLink, FallbackPayload) {
    struct Case {
        const char* link;
        const char* message;  // its "url" is the link
        const char* payload;  // or nullptr for none
    };
    const Case cases[] = {
        {"nesk://add?url=A&filename=Q&cookies=c&referer=r",
         R"({"action":"download","filename":"M","title":"t","userAgent":"u","quality":"hd"})",
         R"({"url":"A","filename":"Q","cookies":"c","referer":"r"})"},
        {"tovrek://add?link=A&url=B&u=C", R"({"action":"grab"})", R"({"url":"B"})"},
        // Only the exact name counts, and a bare item decides.
        {"nesk://add?URL=A&Filename=Q", R"({"filename":"M"})",
         R"({"url":"nesk://add?URL=A&Filename=Q","filename":"M"})"},
        {"nesk://add?url&url=A", "{}", R"({"url":"nesk://add?url&url=A"})"},
        // The message's detail fills in only where the query gives no text, and only as a string.
        {"nesk://add?filename&cookies=&referer=%FF",
         R"({"filename":"M","cookies":"C","referer":"R"})",
         R"({"url":"nesk://add?filename&cookies=&referer=%FF","filename":"M","cookies":"","referer":"R"})"},
        {"nesk://add", R"({"filename":"","cookies":null,"referer":4,"title":"t"})",
         R"({"url":"nesk://add","filename":""})"},
        {"nesk://add?", R"({"filename":"M","cookies":"C","referer":"R"})",
         R"({"url":"nesk://add?","filename":"M","cookies":"C","referer":"R"})"},
        {"nesk://add?url=A%26B%3DC&filename=a+b", "{}", R"({"url":"A&B=C","filename":"a+b"})"},
        {"nesk://add?url=", R"({"filename":"M"})", R"({"url":"","filename":"M"})"},
        {"nesk://add?url=a b", R"({"filename":"M"})", nullptr},
    };
    for (const auto& c : cases) {
        JsonObject message = object(c.message);
        message["url"] = c.link;
        const auto payload = unpackFallbackDeepLink(c.link, message);
        if (c.payload == nullptr) {
            EXPECT_EQ(payload, std::nullopt) << c.link;
        } else {
            EXPECT_EQ(payload, object(c.payload))
                << c.link << "\n  gave " << (payload ? text(*payload) : "none");
        }
    }
}

using Fields = DownloadDetails;

Fields unpackedPending(Fields f) {
    return unpackPendingDeepLink(std::move(f));
}

TEST(DeepLink, PendingFields) {
    const auto none = std::nullopt;
    const std::pair<Fields, Fields> cases[] = {
        {{"nesk://add?URL=A&TITLE=T&Cookies=c&REFERER=r&UA=U&MIME=m"},
         {"A", "T", "c", "r", "U", "m"}},
        {{"tovrek://add?link=A&url=B&title=T&filename=F&useragent=U&ua=V&MimeType=m"},
         {"A", "T", none, none, "U", "m"}},
        // What the record already holds is not searched for.
        {{"nesk://add?u=A&filename=Q&ua=U&mime=m", "M", none, none, "mine", ""},
         {"A", "M", none, none, "mine", ""}},
        // A deciding item without a value leaves the address and the field as they were.
        {{"nesk://add?url&url=A&filename&filename=F&ua=%FF"},
         {"nesk://add?url&url=A&filename&filename=F&ua=%FF"}},
        {{"nesk://add?url=&referer="}, {"", none, none, ""}},
        {{"nesk://add?url=nesk%3A%2F%2Fx&filename=a+b"}, {"nesk://x", "a+b"}},
        {{"nesk://add?url=a b&filename=F"}, {"nesk://add?url=a b&filename=F"}},
        {{"nesk://add?filename=F", none, "c"}, {"nesk://add?filename=F", "F", "c"}},
    };
    for (const auto& [before, after] : cases) {
        EXPECT_EQ(unpackedPending(before), after) << before.url;
    }
}

TEST(DeepLink, PendingFindsWhatFallbackMissed) {
    const std::string link = "nesk://add?URL=A&Title=T";
    const auto payload = unpackFallbackDeepLink(link, JsonObject{{"url", link}});
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->at("url"), JsonValue(link));
    EXPECT_EQ(unpackedPending({link}), (Fields{"A", "T"}));
}

}  // namespace
}  // namespace nesk::request
