/*
 * Runs the activity feed and the acknowledge command against a real database and the fake service,
 * then checks the grouping of events as a plain function. The feed answers from the table when it
 * holds an event inside the window; otherwise it fetches the pages, stores them, prunes old rows
 * and answers the newest `limit`. So what a test stores first decides which of the two roads is
 * taken. Rows, requests and log lines pile up within a test, and a test with several rounds clears
 * what it counts between them.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/activity.hpp"
#include "db/helpers/activity_event.hpp"
#include "ipc/wire.hpp"
#include "tests/history/service_world.hpp"
#include "tests/history/statement_log.hpp"

namespace quilta::history::testing {
namespace {

using namespace std::chrono_literals;
using api::testing::events;

// kStart minus 3 days: the window start and the backfill's created-min.
constexpr const char* kWindowStart = "2027-01-12T08:00:00.000000Z";
constexpr const char* kSearch = "v1.0/events/search/";

class ActivityFeedTest : public ServiceWorld {
protected:
    // The base goes first: it sets up the dispatcher the commands are registered with.
    void SetUp() override {
        ServiceWorld::SetUp();
        commands::register_activity_commands(h.dispatcher);
    }

    // `n` events "e{first}".. created one second apart, newest first, inside the window.
    static Json service_events(int n, int first = 0) {
        // Times count down from 23:59:59, carrying into minutes and hours: i = 61 gives 23:58:58.
        // No two are equal within a day's worth, so the order of the answer is settled by time
        // alone.
        Json out = Json::array();
        for (int i = 0; i < n; ++i)
            out.push_back({{"event_id", "e" + std::to_string(first + i)},
                           {"name", "file_added"},
                           {"created", fmt::format("2027-01-14T{:02}:{:02}:{:02}Z", 23 - i / 3600, 59 - i / 60 % 60, 59 - i % 60)}});
        return out;
    }
    // Puts a row in the table behind the command's back. A failed ASSERT leaves just this helper,
    // not the test that called it.
    void store(const std::string& event_id, const Opt& created) {
        auto conn = app->get_db_connection();
        ASSERT_TRUE(conn);
        db::NewActivityEvent row;
        row.event_id = event_id;
        row.name = "stored";
        row.created = created;
        // Two weeks before the tests' clock, yet a row stored this way with a `created` five days
        // back outlives the prune: age goes by `created`, not by this column.
        row.fetched_at = "2027-01-01T00:00:00.000000Z";
        ASSERT_TRUE(db::insert_activity_events(*conn, {row}));
    }
    long long count(const std::string& sql_text) {
        auto conn = app->get_db_connection();
        auto q = conn->prepare(sql_text);
        EXPECT_TRUE(q->executeStep());
        return q->getColumn(0).getInt64();
    }
    Reply feed(std::uint32_t limit = 200) { return call("get_grouped_activity_events", {{"limit", limit}}); }
    // The offset of each search in the order sent, with `?` for a request that carried none.
    std::vector<std::string> offsets() {
        std::vector<std::string> out;
        for (const auto& r : fake->requests_to(kSearch)) out.push_back(r.query_value("offset").value_or("?"));
        return out;
    }
};

TEST_F(ActivityFeedTest, ChecksComeFirst) {
    store("e1", "2027-01-14T10:00:00Z");
    // The stored event would be answered if the session weren't checked first.
    app->clear_auth_session();
    EXPECT_EQ(feed().error(), "Not logged in");
    EXPECT_EQ(call("acknowledge_activity_event", {{"eventId", "e1"}}).error(), "Not logged in");
    log_in();
    app->clear_db_pool();
    // The session is back, so it is the missing database that stops the call. Neither refusal gets
    // as far as sending a request.
    EXPECT_EQ(feed().error(), "No database connection");
    EXPECT_EQ(fake->requests().size(), 0u);
}

TEST_F(ActivityFeedTest, AStoredEventInTheWindowAnswersWithoutARequest) {
    store("e1", "2027-01-14T10:00:00Z");
    // Before the window's start, so it is neither answered nor counted in `total_events`.
    store("old", "2027-01-11T10:00:00Z");
    // Three events wait at the service, so a needless request would change the answer.
    serve(service_events(3));
    const auto r = feed();
    ASSERT_TRUE(r.ok) << r.error();
    // Compared as text, not as JSON, to fix the order of the fields and to have absent ones
    // written as null.
    EXPECT_EQ(r.text,
              R"({"orgs":[],"other":[{"event_id":"e1","name":"stored","description":null,"created":"2027-01-14T10:00:00Z",)"
              R"("acknowledged":null,"category":null,"subcategory":null,"object_id":null,"calling_user_id":null,)"
              R"("calling_user_name":null,"org_id":null,"workspace_id":null,"share_id":null,"user_id":null,"filename":null,)"
              R"("file_size":null}],"has_more":false})");
    EXPECT_EQ(fake->count(kSearch), 0u);
    const auto loaded = events(capture, "Loaded activity events");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].fields["total_events"], 1);
}

TEST_F(ActivityFeedTest, TheBackfillFetchesEveryPageThenStores) {
    struct Case {
        int served;
        std::vector<std::string> offsets;
        int answered;
    };
    // A page holds 250, and a shorter one ends the fetch: 253 takes 250 and then 3. A service with
    // more to give is cut off after ten pages, so of 2600 events 2500 are taken.
    const Case cases[] = {
        {0, {"0"}, 0},
        {249, {"0"}, 249},
        {253, {"0", "250"}, 253},
        {2600, {"0", "250", "500", "750", "1000", "1250", "1500", "1750", "2000", "2250"}, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.served);
        // A row left from the round before would lie in the window and be answered without a
        // fetch.
        sql("DELETE FROM activity_events");
        auto list = service_events(c.served);
        // One second before the window, so `created-min` keeps it out. In the row of 249 it would
        // otherwise fill the first page to 250 and bring a second request.
        list.push_back({{"event_id", "too-old"}, {"name", "x"}, {"created", "2027-01-12T07:59:59Z"}});
        serve(std::move(list));
        fake->clear_requests();
        capture.clear();

        // The limit equals the most that can be fetched, so it doesn't cut any of the answers.
        const auto r = feed(2500);
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_EQ(r.value["other"].size(), static_cast<std::size_t>(c.answered));
        if (c.answered) { EXPECT_EQ(r.value["other"][0]["event_id"], "e0"); }
        EXPECT_EQ(offsets(), c.offsets);
        for (const auto& req : fake->requests_to(kSearch)) {
            EXPECT_EQ(req.query_value("limit"), "250");
            EXPECT_EQ(req.query_value("created-min"), kWindowStart);
            EXPECT_EQ(req.query_value("user_id"), "user-1");
            EXPECT_EQ(req.bearer(), "access-1");
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events"), c.answered);
        EXPECT_TRUE(capture.contains("No local activity events found; backfilling from API"));
        const auto stored = events(capture, "Backfilled activity events into DB");
        // An empty fetch stores nothing and logs no line for it.
        ASSERT_EQ(stored.size(), c.answered ? 1u : 0u);
        if (c.answered) { EXPECT_EQ(stored[0].fields["count"], c.answered); }
    }
    // Stored now: the next call answers from the database.
    fake->clear_requests();
    ASSERT_TRUE(feed().ok);
    EXPECT_EQ(fake->count(kSearch), 0u);
}

TEST_F(ActivityFeedTest, TheBackfillAnswersUnstorableEntriesAndPrunes) {
    // Both rows lie outside the three-day window, so the backfill still starts. The prune then
    // removes the first and keeps the second: rows are kept for longer than the feed looks back.
    store("eight-days", "2027-01-07T08:00:00Z");
    store("five-days", "2027-01-10T08:00:00Z");
    // The second entry has no id and can't be stored, but the caller still gets it. The logged
    // count is that of the rows stored, 1 of 2.
    serve(Json::parse(R"([{"event_id":"e1","name":"a","created":"2027-01-14T10:00:00Z"},
                          {"name":"no id","created":"2027-01-14T09:00:00Z"}])"));
    const auto r = feed();
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_EQ(r.value["other"].size(), 2u);
    EXPECT_EQ(r.value["other"][1]["name"], "no id");
    EXPECT_EQ(r.value["other"][1]["event_id"], nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE event_id = 'e1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE name = 'no id'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE event_id = 'eight-days'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE event_id = 'five-days'"), 1);
    EXPECT_EQ(events(capture, "Backfilled activity events into DB").at(0).fields["count"], 1);
}

TEST_F(ActivityFeedTest, AnswersTheNewestPageAndWhetherThereIsMore) {
    // Stored: e2 and e3 share an instant (the later row first); the undated one is never read.
    store("e1", "2027-01-14T10:00:00Z");
    store("e2", "2027-01-14T12:00:00Z");
    store("e3", "2027-01-14T12:00:00Z");
    store("e4", "2027-01-13T10:00:00Z");
    store("undated", std::nullopt);
    struct Case {
        std::uint32_t limit;
        std::vector<std::string> other;
        bool more;
    };
    // A limit of 0 is a valid question: no entries, but `has_more` is true. At 4 every dated event
    // is answered, and the undated one doesn't count as more.
    const Case stored[] = {
        {0, {}, true}, {1, {"e3"}, true}, {3, {"e3", "e2", "e1"}, true}, {4, {"e3", "e2", "e1", "e4"}, false}, {200, {"e3", "e2", "e1", "e4"}, false},
    };
    const auto ids = [](const Json& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e["event_id"]);
        return out;
    };
    for (const auto& c : stored) {
        SCOPED_TRACE(c.limit);
        const auto r = feed(c.limit);
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_EQ(ids(r.value["other"]), c.other);
        EXPECT_EQ(r.value["has_more"], c.more);
    }
    EXPECT_EQ(fake->count(kSearch), 0u);

    // Back-filled: every fetched event is stored, the newest page answered.
    sql("DELETE FROM activity_events");
    // The limit cuts the answer, not the fetch or the store: 253 events arrive over two pages and
    // are all stored, while e0 to e99 are answered.
    serve(service_events(253));
    const auto r = feed(100);
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_EQ(r.value["other"].size(), 100u);
    EXPECT_EQ(r.value["other"][0]["event_id"], "e0");
    EXPECT_EQ(r.value["other"][99]["event_id"], "e99");
    EXPECT_EQ(r.value["has_more"], true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events"), 253);
}

TEST_F(ActivityFeedTest, BackfillFailures) {
    // Old enough to be pruned, so its presence tells whether the prune ran. It stays through each
    // failure below.
    store("eight-days", "2027-01-07T08:00:00Z");
    serve(service_events(3));

    // A refused page stores nothing.
    fake->with_account([](fake::FakeAccount& a) { a.valid_access_tokens = {"someone-else"}; });
    auto r = feed();
    EXPECT_EQ(r.error(), "Authentication failed (401 Unauthorized)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events"), 1);
    // With no tokens listed the fake accepts the login's own again, so the next failure comes from
    // the scripted status.
    fake->with_account([](fake::FakeAccount& a) { a.valid_access_tokens.clear(); });
    fake->script(kSearch, fake::Script::status(503, "busy"));
    r = feed();
    EXPECT_EQ(r.error(), "Events search failed with status 503 Service Unavailable (url=" + fake->base_url() + kSearch + ")");
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events"), 1);

    // A failed insert fails the call and skips the prune.
    sql("CREATE TRIGGER full_table BEFORE INSERT ON activity_events BEGIN SELECT RAISE(ABORT, 'table full'); END;");
    // The scripted 503 served one request, so this call fetches its page and fails at the insert.
    // The trigger's message comes back as the call's error.
    r = feed();
    EXPECT_EQ(r.error(), "table full");
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE event_id = 'eight-days'"), 1);
    // Must go before the next call, which needs its insert to succeed to reach the prune.
    sql("DROP TRIGGER full_table");

    // A failed prune is a warning; the call answers.
    sql("CREATE TRIGGER keep_all BEFORE DELETE ON activity_events BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    r = feed();
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["other"].size(), 3u);
    const auto warned = events(capture, "Failed to prune old activity events");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, "WARN");
    EXPECT_EQ(warned[0].fields["error"], "kept");
    // Three new rows and the old one the trigger kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events"), 4);
}

// One connection in the pool: the command must give it back before the service answers.
class ActivityFeedOneConnection : public ActivityFeedTest {
protected:
    db::PoolConfig pool_config() override { return one_connection(); }
};

TEST_F(ActivityFeedOneConnection, NoConnectionIsHeldWhileTheServiceAnswers) {
    serve(service_events(2));
    // The fake takes the request and holds the answer until `release_held`.
    fake->script(kSearch, fake::Script::fault_of(fake::Fault::Hold));
    // The call blocks until the service answers, so it runs on a thread of its own while this one
    // looks at the pool.
    auto answer = std::async(std::launch::async, [this] { return feed(); });
    // Waits up to about two seconds for the request to arrive; before that, a free connection
    // would prove nothing.
    for (int i = 0; i < 2000 && fake->held() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(fake->held(), 1u);
    {
        // The block gives the connection back before the answer is released: it is the pool's only
        // one, and the command needs it to store the page.
        auto conn = app->get_db_connection();  // waits out the pool's time-out if the command kept it
        EXPECT_TRUE(conn);
    }
    fake->release_held();
    const auto r = answer.get();
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["other"].size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events"), 2);
}

// The harness runs the command's task on this thread, as a runtime worker would: the feed's
// statements must run elsewhere, on the stored road and on the back-filled one.
TEST_F(ActivityFeedOneConnection, TheStatementsRunOffTheCommandsThread) {
    auto conn = app->get_db_connection();
    ASSERT_TRUE(conn);
    // The log listens on one database handle. With a single connection in the pool the command
    // gets this same handle, so its statements are seen, but it can't get it before the release
    // below.
    StatementLog statements(conn->handle());
    conn->release();
    org("o1", "Acme", "acme");
    serve(Json::parse(R"([{"event_id":"e1","name":"a","org_id":"o1","created":"2027-01-14T10:00:00Z"}])"));
    // The order matters: the first round finds an empty table and stores the event, and the second
    // reads what the first stored. The single request counted at the end confirms it.
    for (const char* road : {"back-filled", "stored"}) {
        SCOPED_TRACE(road);
        statements.clear();
        const auto r = feed();
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_EQ(r.value["orgs"].size(), 1u);
        for (const auto* part : {"FROM activity_events WHERE created", "FROM orgs", "FROM workspaces", "FROM shares"}) {
            const auto threads = statements.threads_of(part);
            // Checked first, since a loop over no threads would pass without proving anything.
            ASSERT_FALSE(threads.empty()) << part;
            for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id()) << part;
        }
    }
    EXPECT_EQ(fake->count(kSearch), 1u);
}

TEST_F(ActivityFeedTest, Acknowledge) {
    store("e1", "2027-01-14T10:00:00Z");
    auto r = call("acknowledge_activity_event", {{"eventId", "e1"}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(fake->requests().back().path, "v1.0/event/e1/ack/");
    EXPECT_EQ(fake->requests().back().bearer(), "access-1");
    // Acknowledging goes to the service alone; the stored row stays unacknowledged.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE event_id = 'e1' AND acknowledged IS NULL"), 1);

    r = call("acknowledge_activity_event", {{"eventId", "a/b"}});
    // The slash in the id is escaped, so the id stays one segment of the path.
    EXPECT_EQ(r.error(), "Event acknowledge failed with status 404 Not Found (url=" + fake->base_url() + "v1.0/event/a%2Fb/ack/)");

    fake->with_account([](fake::FakeAccount& a) { a.valid_access_tokens = {"someone-else"}; });
    r = call("acknowledge_activity_event", {{"eventId", "e1"}});
    EXPECT_EQ(r.error(), "Authentication failed (401 Unauthorized)");
    const auto warned = events(capture, "Event acknowledge received 401 Unauthorized");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["url"], fake->base_url() + "v1.0/event/e1/ack/");
}

// org_id, org_name, [[container_id, name, [event ids]]] for workspaces and shares; then `other`.
Json brief(const ipc::ActivityResponse& r) {
    const auto ids = [](const std::vector<ipc::EventEntry>& entries) {
        Json out = Json::array();
        for (const auto& e : entries) out.push_back(e.event_id.value_or("?"));
        return out;
    };
    const auto containers = [&](const std::vector<ipc::ContainerActivityGroup>& list) {
        Json out = Json::array();
        // A braced list turns into a JSON array here because it begins with a plain string. One
        // made up wholly of name and value pairs turns into an object, as in the return below.
        for (const auto& c : list) out.push_back({c.container_id, c.container_name, ids(c.entries)});
        return out;
    };
    Json orgs = Json::array();
    for (const auto& o : r.orgs) orgs.push_back({o.org_id, o.org_name, containers(o.workspaces), containers(o.shares)});
    return {{"orgs", orgs}, {"other", ids(r.other)}};
}

TEST(ActivityGrouping, PlacesEventsByOrganisationAndContainer) {
    // Organisations are id, domain, name. A workspace ends with its organisation's domain and a
    // share with its organisation's id: w1 reaches o1 through `acme`, s1 reaches it directly, and
    // s2 belongs to none.
    const commands::ActivityNameSources names{
        {{"o1", "acme", "Acme"}, {"o2", "beta", "beta"}, {"o3", "alpha", "alpha"}, {"o4", "alpha2", "Alpha"}},
        {{"w1", "Docs", "acme"}, {"w2", "alpha one", "alpha"}, {"w3", "Alpha one", "alpha"}},
        {{"s1", "Team", "o1"}, {"s2", "Loose", std::nullopt}},
    };
    // Dated unless told otherwise; an undated event takes an explicit `std::nullopt` as the last
    // argument.
    const auto event = [](std::string id, Opt org, Opt workspace, Opt share, Opt created = "2027-01-14T10:00:00Z") {
        ipc::EventEntry e;
        e.event_id = std::move(id);
        e.name = "n";
        e.org_id = std::move(org);
        e.workspace_id = std::move(workspace);
        e.share_id = std::move(share);
        e.created = std::move(created);
        return e;
    };
    struct Case {
        const char* what;
        std::vector<ipc::EventEntry> events;
        const char* expected;
    };
    // An event's own `org_id` decides first, and its container is asked only when there is none.
    // An event of a known organisation without a container goes to `other`, yet its organisation
    // is still listed, with empty groups. A container without a row can lend its id as a name only
    // if the organisation is known: e4 is placed, e8 is not. In the byte order of the last row
    // capitals come before small letters, so Alpha precedes alpha.
    const Case cases[] = {
        {"nothing", {}, R"({"orgs":[],"other":[]})"},
        {"an unknown org_id wins over a stored workspace", {event("e1", "ox", "w1", std::nullopt)}, R"({"orgs":[],"other":["e1"]})"},
        {"an organisation-level event", {event("e2", "o1", std::nullopt, std::nullopt)},
         R"({"orgs":[["o1","Acme",[],[]]],"other":["e2"]})"},
        {"workspace and share: the workspace", {event("e3", "o1", "w1", "s1")},
         R"({"orgs":[["o1","Acme",[["w1","Docs",["e3"]]],[]]],"other":[]})"},
        {"no workspace row: its id", {event("e4", "o1", "w-gone", std::nullopt)},
         R"({"orgs":[["o1","Acme",[["w-gone","w-gone",["e4"]]],[]]],"other":[]})"},
        {"a workspace through its domain, a share through parent_org",
         {event("e5", std::nullopt, "w1", std::nullopt), event("e6", std::nullopt, std::nullopt, "s1"),
          event("e7", std::nullopt, std::nullopt, "s2"), event("e8", std::nullopt, "w-gone", std::nullopt)},
         R"({"orgs":[["o1","Acme",[["w1","Docs",["e5"]]],[["s1","Team",["e6"]]]]],"other":["e7","e8"]})"},
        {"undated last, in placement order",
         {event("e9", "o1", "w1", std::nullopt, std::nullopt), event("e10", "o1", "w1", std::nullopt, "2027-01-14T09:00:00Z"),
          event("e11", "o1", "w1", std::nullopt, std::nullopt), event("e12", "o1", "w1", std::nullopt, "2027-01-14T11:00:00Z"),
          event("e13", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
          event("e14", std::nullopt, std::nullopt, std::nullopt, "2027-01-13T00:00:00Z")},
         R"({"orgs":[["o1","Acme",[["w1","Docs",["e12","e10","e9","e11"]]],[]]],"other":["e14","e13"]})"},
        {"names sort byte by byte",
         {event("e15", "o2", std::nullopt, std::nullopt), event("e16", "o3", "w2", std::nullopt),
          event("e17", "o3", "w3", std::nullopt), event("e18", "o4", std::nullopt, std::nullopt)},
         R"({"orgs":[["o4","Alpha",[],[]],["o3","alpha",[["w3","Alpha one",["e17"]],["w2","alpha one",["e16"]]],[]],["o2","beta",[],[]]],"other":["e15","e18"]})"},
    };
    // Both sides are compared as JSON, so spacing is free while the order within each array
    // counts.
    for (const auto& c : cases) EXPECT_EQ(brief(commands::group_activity_events(c.events, names)), Json::parse(c.expected)) << c.what;
}

}  // namespace
}  // namespace quilta::history::testing
