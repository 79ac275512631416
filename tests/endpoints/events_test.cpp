/*
 * Holds the events endpoint to its contract at three levels: decoding an answer's text, summing up
 * event kinds in one line, and sending requests to the fake service. The first two work on plain
 * values and need no fixture. The fixture tests run a call to its end, then read what was sent
 * from the fake's request log and what was logged from `capture`. A scripted answer has to be set
 * before the call that is to receive it.
 */
#include <gmock/gmock.h>

#include "quilta/api/endpoints/events.hpp"
#include "tests/endpoints/account_fixture.hpp"

namespace quilta::api::testing {
namespace {

using ::testing::HasSubstr;
using fake::Script;

// An alias counts as the field it stands for, so `name` followed by `event` is a duplicate of
// `name`, and the error gives the main spelling even when the alias was the one repeated.
TEST(EventsDecoding, AliasesDuplicatesAndTypes) {
    struct Case {
        const char* body;
        std::string error;  // empty: decodes
    };
    // The checks after the loop pick rows 0 and 2 by position, so a new row belongs at the end.
    const Case cases[] = {
        {R"({"result":true})", ""},
        {R"({"result":true,"events":[]})", ""},
        {R"({"result":1,"events":[{"event":"share_created","sub_category":"s","calling_user":"c","file_size":null}]})", ""},
        {R"({"result":true,"events":[{"name":"a","event":"b"}]})", "duplicate field `name`"},
        {R"({"result":true,"events":[{"category":"x"}]})", "missing field `name`"},
        {R"({"result":true,"events":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
        {R"({"result":true,"result":false})", "duplicate field `result`"},
        {R"({"result":true,"events":[{"name":"a","subcategory":"x","sub_category":"y"}]})", "duplicate field `subcategory`"},
        {R"({"result":true,"events":[{"name":"a","file_size":1.5}]})", "invalid type"},
        {R"({"result":true,"events":[{"name":"a","file_size":"12"}]})", "invalid type"},
        {R"({"result":true,"events":null})", "invalid type"},
        {R"({"result":true,"events":[{"name":1}]})", "invalid type"},
        {R"({"result":true} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto got = decode_events_search_response(c.body);
        // The streamed message is built only when the assertion fails, so `got.error()` is not
        // touched on a decoded answer.
        if (c.error.empty()) ASSERT_TRUE(got) << c.body << ": " << got.error();
        else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_THAT(got.error(), HasSubstr(c.error)) << c.body;
        }
    }
    auto aliased = decode_events_search_response(cases[2].body);
    // `result` is kept as text whatever its JSON type: the number 1 becomes "1", and `true`
    // becomes "yes" in the last check.
    EXPECT_EQ(aliased->result, "1");
    EXPECT_EQ(aliased->events[0].name, "share_created");
    EXPECT_EQ(aliased->events[0].subcategory, "s");
    EXPECT_EQ(aliased->events[0].calling_user_id, "c");
    // A null size reads as absent, while 1.5 and "12" in the table above are refused.
    EXPECT_FALSE(aliased->events[0].file_size);
    EXPECT_EQ(decode_events_search_response(cases[0].body)->result, "yes");
}

TEST(EventsKinds, OrderedByCountThenNamesWithTail) {
    std::vector<EventEntry> events;
    auto add = [&](std::optional<std::string> cat, std::optional<std::string> sub, int n) {
        for (int i = 0; i < n; ++i) events.push_back(EventEntry{.name = "x", .category = cat, .subcategory = sub});
    };
    add("storage", "upload", 3);
    add("b", "z", 2);
    add("a", "z", 2);
    add(std::nullopt, "s", 1);
    for (const char* c : {"c", "d", "e", "f"}) add(c, "k", 1);
    // Exactly eight kinds, so no tail is written. Equal counts fall back to the names, and a
    // missing half is shown as `?`.
    EXPECT_EQ(events_kinds_summary(events), "storage/upload=3,a/z=2,b/z=2,?/s=1,c/k=1,d/k=1,e/k=1,f/k=1");
    add("g", std::nullopt, 4);
    add("h", "k", 1);
    // Ten kinds now, of which eight are shown; f/k and h/k are left with one event each, hence 2
    // events in 2 kinds.
    EXPECT_EQ(events_kinds_summary(events), "g/?=4,storage/upload=3,a/z=2,b/z=2,?/s=1,c/k=1,d/k=1,e/k=1,+2 in 2 more kinds");
}

using EventsTest = AccountFixture;

TEST_F(EventsTest, SearchSendsTheQueryAndLogsThePage) {
    account->events = nlohmann::json::parse(R"([
        {"name":"share_created","created":"2026-12-01T10:00:00Z","category":"share","subcategory":"life"},
        {"name":"file_added","created":"2026-12-03 09:00:00 UTC","category":"storage","subcategory":"add"},
        {"name":"file_added","created":"not a time","category":"storage","subcategory":"add"}
    ])");
    auto got = run(search_events("t", "u 1", "", 0, 500));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->events.size(), 3u);
    auto sent = fake->requests().back();
    EXPECT_EQ(sent.query_value("user_id"), "u 1");
    // An empty lower bound is still sent, as an empty value, not dropped from the query.
    EXPECT_EQ(sent.query_value("created-min"), "");
    EXPECT_EQ(sent.query_value("visibility"), "external");
    EXPECT_EQ(sent.query_value("offset"), "500");
    auto page = events(capture, "Events search page");
    ASSERT_EQ(page.size(), 1u);
    // A limit of 0 is counted as pages of one event: 500 / 1 + 1 = 501.
    EXPECT_EQ(page[0].fields["page"], 501);
    // The two readable times are compared across their formats and logged in their own spelling;
    // the unreadable one is passed over here but still counted in `kinds`.
    EXPECT_EQ(page[0].fields["newest"], "2026-12-03 09:00:00 UTC");
    EXPECT_EQ(page[0].fields["oldest"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(page[0].fields["kinds"], "storage/add=2,share/life=1");
    EXPECT_EQ(page[0].fields["lifecycle"], 1);
}

TEST_F(EventsTest, StatusesAndAcknowledge) {
    fake->with_account([](fake::FakeAccount& a) { a.valid_access_tokens = {"good"}; });
    auto auth = run(search_events("bad", "u", "x", 250, 0));
    ASSERT_FALSE(auth);
    EXPECT_TRUE(auth.error().is_auth());

    fake->script("v1.0/events/search/", Script::status(503, "busy"));
    auto down = run(search_events("good", "u", "2026-12-01T00:00:00.000000Z", 250, 0));
    ASSERT_FALSE(down);
    // The url in the error stops at the path and leaves out the query; the answer's body goes to
    // the log instead.
    EXPECT_EQ(down.error().text(), "Events search failed with status 503 Service Unavailable (url=" + fake->base_url() + "v1.0/events/search/)");
    EXPECT_EQ(events(capture, "Events search error response").at(0).fields["body"], "busy");

    EXPECT_TRUE(run(acknowledge_event("good", "e?1")));
    // The `?` is still part of the path on arrival, so it was sent escaped; a bare one would have
    // started the query.
    EXPECT_EQ(fake->requests().back().path, "v1.0/event/e?1/ack/");
    EXPECT_TRUE(run(acknowledge_event("bad", "e1")).error().is_auth());
    fake->script("v1.0/event/e1/ack/", Script::status(404, "{}"));
    EXPECT_EQ(run(acknowledge_event("good", "e1")).error().text(),
              "Event acknowledge failed with status 404 Not Found (url=" + fake->base_url() + "v1.0/event/e1/ack/)");
}

}  // namespace
}  // namespace quilta::api::testing
