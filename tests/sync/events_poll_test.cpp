// The events poll on a manual clock: the page walk, tombstones and pre-flags, the storage-event
// mapping, the stall count, the loop and the lifecycle resync, over a real database with doubles
// of the events search and the node-details lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/log.hpp"
#include "sync/events_poll/mod.hpp"
#include "tests/history/statement_log.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using namespace std::chrono_literals;
using api::EventEntry;

// Drives the events poll over a real test database, with queued search results, a map of parents
// behind the node-details lookup, and a clock that moves only when a test moves it. Tests either
// call one stage directly, such as the page walk, the delete records, the mapping of events to
// dirty marks, the stall count or the lifecycle resync, or spawn the whole poll and follow a fetch
// from the search through the stored activity rows to the cursor. Results are read back from
// `marks`, `lookups`, the cadence state and the tables. Event ids come from a counter, so no two
// built events share one.
EventEntry event(std::string name, std::optional<std::string> object = std::nullopt, std::optional<std::string> ws = "W1",
                 std::optional<std::string> created = std::nullopt, std::string sub = "storage") {
    static int next = 0;
    EventEntry e;
    e.event_id = "ev-" + std::to_string(++next);
    e.name = std::move(name);
    e.object_id = std::move(object);
    e.workspace_id = std::move(ws);
    e.created = std::move(created);
    e.subcategory = std::move(sub);
    return e;
}
std::vector<EventEntry> page_of(std::size_t n) {
    std::vector<EventEntry> out;
    // Link events make no marks, and each has an id of its own, so a page of n adds n rows to
    // activity_events.
    for (std::size_t i = 0; i < n; ++i) out.push_back(event("workspace_storage_link_added", "n" + std::to_string(i)));
    return out;
}

class EventsPollTest : public SyncDbTest {
protected:
    struct Search {
        std::string created_min;
        std::uint32_t offset;
        rt::Clock::Mono at;
    };

    void SetUp() override {
        SyncDbTest::SetUp();
        state->set_db_pool(pool());
        state->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", {}, "user-1", "e", "r"});
        sapp.state = state;
        sapp.executor = runtime.executor();
        sapp.uniform = std::make_shared<UniformSource>(3);
        auto d = std::make_shared<EventsPollDeps>();
        // Plays the queued results in order and records each request. With the queue empty it
        // answers with a page without events, which the walk takes as the end, so a test needs to
        // queue only what matters to it. The lock is not held across a suspension.
        d->search = [this](std::string, std::string, std::string created_min, std::uint32_t, std::uint32_t offset) -> rt::Task<EventsSearchResult> {
            std::lock_guard lock(mutex);
            searches.push_back({created_min, offset, clock->now()});
            if (pages.empty()) co_return api::EventsSearchResponse{"true", {}};
            auto next = std::move(pages.front());
            pages.pop_front();
            co_return next;
        };
        // The first function says whether the gate is closed; the second waits for it. This wait
        // sleeps the full time it is granted and then reports that the gate did not open.
        d->gate = {[this] { return gate_paused; },
                   [this](rt::Clock::Duration cap) -> rt::Task<bool> {
                       auto waited = clock->sleep_for(cap);
                       co_await std::move(waited);
                       co_return false;
                   }};
        // Answers with the parent listed in `parents`, or with nothing for an unlisted node. Each
        // call is recorded first, so `lookups` also shows those that found nothing.
        d->mapping.details = [this](state::AppState&, storage::ContainerRef, std::string node) -> rt::Task<std::optional<NodeDetails>> {
            {
                std::lock_guard lock(mutex);
                lookups.push_back(node);
            }
            // Takes the database away while the mapping waits for a lookup, that is, after it has
            // read the stored rows.
            if (drop_pool_on_lookup) state->clear_db_pool();
            if (auto it = parents.find(node); it != parents.end()) co_return NodeDetails{node, "file", it->second, false};
            co_return std::nullopt;
        };
        d->mapping.rate_limit = [this] { return rate_pause; };
        deps = d;
        marks = state->dirty_marks;
    }
    void TearDown() override {
        // The poll and any restarted cohort use the fixture's database, so they are stopped and
        // settled before the base class tears down.
        cancel.cancel();
        state->cadence.cancel_long_poll_cohort();  // the cohort a resync restarted
        clock->settle();
        SyncDbTest::TearDown();
    }
    // Runs a task to its end from the test thread. The task's sleeps end only when the clock
    // moves, so the loop pushes it on in 100 ms steps until the future is ready, for at most 400
    // steps or 40 s of manual time. A task that needs longer would leave `get()` blocked. An
    // exception thrown by the task comes out of `get()`.
    template <class T>
    T run_on(rt::Task<T> task) {
        auto f = rt::asio::co_spawn(runtime.executor(), std::move(task), rt::asio::use_future);
        for (int i = 0; i < 400 && f.wait_for(0ms) != std::future_status::ready; ++i) clock->advance_and_settle(100ms);
        return f.get();
    }
    void map(std::vector<EventEntry> events, bool drained = true) {
        run_on(map_storage_events_to_marks(sapp, std::move(events), drained, deps->mapping));
    }
    void push(EventsSearchResult r) {
        std::lock_guard lock(mutex);
        pages.push_back(std::move(r));
    }
    std::vector<Search> searched() {
        std::lock_guard lock(mutex);
        return searches;
    }

    rt::Runtime runtime{2};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(runtime.executor());
    std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(clock);
    std::shared_ptr<state::DirtyMarks> marks;
    SyncApp sapp;
    std::shared_ptr<EventsPollDeps> deps;
    rt::CancellationToken cancel;
    std::mutex mutex;
    std::deque<EventsSearchResult> pages;
    std::vector<Search> searches;
    std::vector<std::string> lookups;
    // Node id to the parent id the lookup reports. The double reads it without the lock, so fill
    // it before a task runs.
    std::map<std::string, std::string> parents;
    bool gate_paused = false;
    bool drop_pool_on_lookup = false;
    std::optional<rt::Clock::Duration> rate_pause;
    const state::LongPollTarget ws = state::workspace_key("W1");
};

TEST_F(EventsPollTest, PageWalk) {
    log::Capture capture(log::Level::Info);
    struct Case {
        const char* name;
        std::vector<std::size_t> pages;
        bool gate;
        EventsDrain::Outcome outcome;
        std::size_t requests, events;
        bool backlog_line;
    };
    // 250 events make a full page and call for another request; 249 end the walk at once. After 20
    // full pages the budget is spent: 20 x 250 = 5000 events, and the 21st queued page is not
    // asked for.
    const Case cases[] = {
        {"249: drained at once", {249}, false, EventsDrain::Outcome::FullyDrained, 1, 249, false},
        {"250 then 0", {250, 0}, false, EventsDrain::Outcome::FullyDrained, 2, 250, false},
        {"20 full pages", std::vector<std::size_t>(21, 250), false, EventsDrain::Outcome::PageBudgetExceeded, 20, 5000, true},
        {"gate closed past 15 s", {250, 10}, true, EventsDrain::Outcome::FetchFailed, 1, 250, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            searches.clear();
            // Earlier cases leave pages behind, such as the 21st of the budget case, which would
            // otherwise be served to the next one.
            pages.clear();
            for (auto n : c.pages) pages.push_back(api::EventsSearchResponse{"true", page_of(n)});
        }
        gate_paused = c.gate;
        capture.clear();
        const auto started = clock->now();
        auto drain = run_on(walk_event_pages(sapp, *deps, "tok", "user-1", "2026-01-01T00:00:00.000000Z"));
        EXPECT_EQ(drain.outcome, c.outcome);
        EXPECT_EQ(drain.events.size(), c.events);
        const auto s = searched();
        ASSERT_EQ(s.size(), c.requests);
        for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].offset, i * 250);
        // The pause between pages is 1 s; run_on moves the clock in 100 ms steps, so the next
        // request may be stamped one step later.
        if (s.size() > 1) {
            EXPECT_GE(s[1].at - s[0].at, 1s);
            EXPECT_LE(s[1].at - s[0].at, 1100ms);
        }
        EXPECT_EQ(capture.contains("Events poll paging through a backlog"), c.backlog_line);
        // The closed gate stops the walk before its second request, yet the 250 events already
        // fetched stay in the result beside the error.
        if (c.gate) {
            ASSERT_TRUE(drain.error);
            EXPECT_NE(drain.error->text().find("past its 15s budget"), std::string::npos) << drain.error->text();
            EXPECT_LE(clock->now() - started, 16s);
        }
    }
}

TEST_F(EventsPollTest, TombstonesAndPreFlags) {
    log::Capture capture(log::Level::Info);
    file("workspace", "file-1", "W1", "W1", "a.txt");
    folder("workspace", "temp_7", "W1", "W1", "Dir");
    // The folder has a local id and a service id, and the events below name it by the second.
    exec("UPDATE workspace_folders SET server_folder_id = 'SRV-DIR' WHERE folder_id = 'temp_7'");
    auto& c = conn();
    // Leaves out `deleted_at`, which changes on a repeated delete and is compared by itself.
    auto tombstones = [&] { return dump("SELECT container_type, container_id, node_id, node_kind FROM node_tombstones ORDER BY id"); };

    record_delete_event(c, event("workspace_storage_file_deleted", "file-1"));
    // The pre-flag is a fixed sentinel in `missing_since`, the column that otherwise holds the
    // time of a strike, so the two can be told apart when a delete is lifted.
    EXPECT_EQ(dump("SELECT missing_since FROM workspace_files WHERE file_id = 'file-1'"), std::vector<std::string>{std::string(DELETE_PREFLAG_SENTINEL)});
    EXPECT_EQ(tombstones(), std::vector<std::string>{"workspace|W1|file-1|file"});
    const auto first = dump("SELECT deleted_at FROM node_tombstones");
    // Repeated, as a folder name now: one row, its kind kept, its time moved on.
    record_delete_event(c, event("workspace_storage_folder_deleted", "file-1"));
    EXPECT_EQ(tombstones(), std::vector<std::string>{"workspace|W1|file-1|file"});
    EXPECT_GT(dump("SELECT deleted_at FROM node_tombstones")[0], first[0]);

    // A share folder delete carrying a workspace id goes to the workspace tables; by service id.
    record_delete_event(c, event("share_storage_folder_deleted", "SRV-DIR"));
    EXPECT_EQ(dump("SELECT missing_since FROM workspace_folders WHERE folder_id = 'temp_7'"),
              std::vector<std::string>{std::string(DELETE_PREFLAG_SENTINEL)});
    // Not stored, grouped id: the tombstone all the same, in the grouped form.
    record_delete_event(c, event("workspace_storage_file_deleted", "abcdefghijklmnopqrstuvwxyz123"));
    // 29 characters without hyphens become five groups of five and a last one of four.
    EXPECT_EQ(tombstones().back(), "workspace|W1|abcde-fghij-klmno-pqrst-uvwxy-z123|file");
    // Delete-like names only log.
    const auto rows = tombstones().size();
    record_delete_event(c, event("workspace_storage_file_deletedx", "zz"));
    auto other = event("workspace_storage_file_moved", "zz");
    other.description = "was deleted";
    record_delete_event(c, other);
    // A known delete name without an object id: it adds no tombstone and is not one of the two
    // lines counted below, which come from the extra letter and from the description.
    record_delete_event(c, event("workspace_storage_file_deleted", std::nullopt));
    EXPECT_EQ(tombstones().size(), rows);
    EXPECT_EQ(lines_with(capture, "preflag: delete-like event did NOT match a known delete name").size(), 2u);

    // A restore lifts the tombstone and the pre-flag, so the next sweep keeps the restored row.
    lift_delete_tombstone(c, ws, "file-1");
    EXPECT_EQ(dump("SELECT missing_since FROM workspace_files WHERE file_id = 'file-1'"), std::vector<std::string>{"<null>"});
    EXPECT_EQ(dump("SELECT COUNT(*) FROM node_tombstones WHERE node_id = 'file-1'"), std::vector<std::string>{"0"});
    EXPECT_TRUE(capture.contains("Lifted delete tombstone \u2014 the node was restored"));
    // A strike that is no pre-flag stays.
    exec("UPDATE workspace_folders SET missing_since = '2026-01-01T00:00:00+00:00' WHERE folder_id = 'temp_7'");
    lift_delete_tombstone(c, ws, "SRV-DIR");
    EXPECT_EQ(dump("SELECT missing_since FROM workspace_folders WHERE folder_id = 'temp_7'"),
              std::vector<std::string>{"2026-01-01T00:00:00+00:00"});
}

TEST_F(EventsPollTest, MappingPlacesAndFallsBack) {
    // Events act only on followed containers, so each one expected to be marked needs a row first.
    for (const char* id : {"W1", "W3", "W5", "W7"}) workspace(id, id, std::nullopt);
    share("S1", "External");
    folder("workspace", "F1", "W1", "W1", "Docs");
    folder("workspace", "F2", "W1", "W1", "Other");
    file("workspace", "known", "W1", "F1", "a.txt");
    // The lookup puts `known` in F2 while its stored row says F1, so a mark on F1 shows that the
    // row was used and one on F2 that the lookup was. No folder with the id `nowhere` is stored.
    parents = {{"known", "F2"}, {"moved-new", "root"}, {"lost", "nowhere"}};
    map({
        event("workspace_storage_file_added", "known"),          // stored: its folder, no lookup
        event("workspace_storage_file_moved", "known"),          // moves are looked up: the new parent
        event("workspace_storage_file_moved", "known"),          // the same node: one lookup
        event("workspace_storage_file_added", "moved-new"),      // a parent of "root"
        event("workspace_storage_file_copied", "lost", "W5"),    // parent not stored: container
        event("workspace_created", "x", "W9", {}, "storage"),   // lifecycle: passed over
        event("workspace_storage_file_added", "y", "W8", {}, "comments"),  // not storage
        event("workspace_storage_link_added", "z"),              // read-only: skipped
        event("workspace_storage_file_updated", std::nullopt, "W3"),  // no object: container
    });
    // The lookups run in lanes at once, so in any order; each node once.
    EXPECT_THAT(lookups, ::testing::UnorderedElementsAre("known", "moved-new", "lost"));
    for (const char* f : {"F1", "F2", "root"}) EXPECT_TRUE(marks->folder_mark(ws, f)) << f;
    EXPECT_FALSE(marks->container_mark(ws));
    EXPECT_TRUE(marks->container_mark(state::workspace_key("W5")));
    EXPECT_TRUE(marks->container_mark(state::workspace_key("W3")));
    EXPECT_FALSE(marks->container_mark(state::workspace_key("W9")));
    EXPECT_FALSE(marks->container_mark(state::workspace_key("W8")));

    // Thirty unplaced new nodes: 24 lookups, the other six re-list their containers.
    marks->clear_dirty_marks();
    lookups.clear();
    std::vector<EventEntry> many;
    for (int i = 0; i < 30; ++i) {
        parents["new-" + std::to_string(i)] = "D" + std::to_string(i);
        // One container per event, so the marks show for each event whether it was placed in its
        // folder or fell back.
        many.push_back(event("workspace_storage_file_added", "new-" + std::to_string(i), "C" + std::to_string(i)));
    }
    for (int i = 0; i < 30; ++i) {
        workspace("C" + std::to_string(i), "C", std::nullopt);
        folder("workspace", "D" + std::to_string(i), "C" + std::to_string(i), "C" + std::to_string(i), "D");
    }
    map(many);
    // 24 + 6 = 30: the lookups of one mapping are capped, and an event beyond the cap still leads
    // to a re-list instead of being lost. Only the totals are checked, not which events got a
    // lookup.
    EXPECT_EQ(lookups.size(), 24u);
    int folder_marked = 0, whole = 0;
    for (int i = 0; i < 30; ++i) {
        const auto c = state::workspace_key("C" + std::to_string(i));
        folder_marked += marks->folder_mark(c, "D" + std::to_string(i)) ? 1 : 0;
        whole += marks->container_mark(c) ? 1 : 0;
    }
    EXPECT_EQ(folder_marked, 24);
    EXPECT_EQ(whole, 6);

    // A rate-limit pause: no lookup, container marks.
    marks->clear_dirty_marks();
    lookups.clear();
    rate_pause = 20s;
    map({event("workspace_storage_file_moved", "known")});
    EXPECT_TRUE(lookups.empty());
    EXPECT_TRUE(marks->container_mark(ws));
    rate_pause.reset();

    // The database gone between the passes: the late fallback marks every placed container whole.
    marks->clear_dirty_marks();
    drop_pool_on_lookup = true;
    // The update is placed in F1 from its stored row, then the lookup for the move drops the pool.
    // The F1 mark is missing afterwards, since folder marks are not set before the lookups are
    // done and the late fallback marks whole containers in their place.
    map({event("workspace_storage_file_updated", "known"), event("workspace_storage_file_moved", "known", "W7")});
    EXPECT_TRUE(marks->container_mark(ws));
    EXPECT_TRUE(marks->container_mark(state::workspace_key("W7")));
    EXPECT_FALSE(marks->folder_mark(ws, "F1"));

    // No database: the early fallback marks both containers an event names.
    marks->clear_dirty_marks();
    state->clear_db_pool();
    auto both = event("workspace_storage_file_moved", "known");
    both.share_id = "S1";
    map({both});
    EXPECT_TRUE(marks->container_mark(ws));
    EXPECT_TRUE(marks->container_mark(state::share_key("S1")));
}

// Only the containers this client follows are acted on: the events of a workspace the user was
// only invited to, of one it does not hold and of a share it does not follow mark, look up,
// flag and tombstone nothing.
TEST_F(EventsPollTest, EventsOfContainersNotFollowedChangeNothing) {
    workspace("W1", "One", std::nullopt);
    workspace("W2", "Invited", std::nullopt);
    // W2 has a row, so it is the status and not a missing row that keeps it out.
    exec("UPDATE workspaces SET user_status = 'invited' WHERE workspace_id = 'W2'");
    folder("workspace", "F1", "W1", "W1", "Docs");
    folder("workspace", "P", "W2", "W2", "Private");
    file("workspace", "n2", "W2", "P", "secret.txt");
    // All three nodes have an answer ready, so a lookup made for W2 or W-unknown would succeed and
    // show up in `lookups`.
    parents = {{"new-w2", "P"}, {"new-unknown", "root"}, {"new-w1", "F1"}};
    auto in_share = event("share_storage_file_added", "new-share", std::nullopt);
    in_share.share_id = "S9";
    map({event("workspace_storage_file_added", "new-w2", "W2"), event("workspace_storage_file_deleted", "n2", "W2"),
         event("workspace_storage_file_updated", "n2", "W2"), event("workspace_storage_file_added", "new-unknown", "W-unknown"),
         in_share, event("workspace_storage_file_added", "new-w1")});
    // `new-w1` is the one event of a followed container, which shows that the batch was worked
    // through and the rest passed over.
    EXPECT_EQ(lookups, std::vector<std::string>{"new-w1"});
    EXPECT_TRUE(marks->folder_mark(ws, "F1"));
    for (const auto& other : {state::workspace_key("W2"), state::workspace_key("W-unknown"), state::share_key("S9")}) {
        EXPECT_FALSE(marks->container_mark(other)) << other.id;
        EXPECT_FALSE(marks->folder_mark(other, "P")) << other.id;
    }
    EXPECT_EQ(dump("SELECT COUNT(*) FROM node_tombstones"), std::vector<std::string>{"0"});
    EXPECT_EQ(dump("SELECT missing_since FROM workspace_files WHERE file_id = 'n2'"), std::vector<std::string>{"<null>"});
}

// A folder deleted and then restored: the restore lifts the folder's tombstone as a file's, so
// the container re-list its row is gone for can bring it back.
TEST_F(EventsPollTest, ARestoredFolderLosesItsTombstoneAndReListsItsContainer) {
    workspace("W1", "One", std::nullopt);
    map({event("workspace_storage_folder_deleted", "dir-1")});
    EXPECT_EQ(dump("SELECT node_kind FROM node_tombstones WHERE node_id = 'dir-1'"), std::vector<std::string>{"folder"});
    // Drops any mark the delete made, so the container mark checked below is the restore's.
    marks->clear_dirty_marks();
    map({event("workspace_storage_folder_restored", "dir-1")});
    EXPECT_EQ(dump("SELECT COUNT(*) FROM node_tombstones"), std::vector<std::string>{"0"});
    EXPECT_TRUE(marks->container_mark(ws));
}

TEST_F(EventsPollTest, HoldRule) {
    workspace("W1", "One", std::nullopt);
    folder("workspace", "F1", "W1", "W1", "Docs");
    file("workspace", "known", "W1", "F1", "a.txt");
    struct Case {
        std::optional<std::string> created;
        bool drained;
        bool still_parked;
    };
    // The parked signal has the time 00:00:10. Only an event with a later time, 00:00:11, in a
    // drained fetch explains it. An equal time, no time, an unreadable one or an undrained fetch
    // leaves it parked.
    const Case cases[] = {{"2026-01-01T00:00:11Z", true, false},
                          {"2026-01-01T00:00:10Z", true, true},
                          {std::nullopt, true, true},
                          {"garbage", true, true},
                          {"2026-01-01T00:00:11Z", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created.value_or("<none>"));
        marks->clear_dirty_marks();
        marks->park_activity_signal(ws, state::parse_activity_time("2026-01-01T00:00:10Z"));
        map({event("workspace_storage_file_updated", "known", "W1", c.created)}, c.drained);
        EXPECT_EQ(marks->parked_signal(ws).has_value(), c.still_parked);
        EXPECT_TRUE(marks->folder_mark(ws, "F1"));
    }
}

TEST_F(EventsPollTest, StallsReListAtThreeTimesPowersOfTwo) {
    log::Capture capture(log::Level::Warn);
    workspace("W1", "One", std::nullopt);
    share("S1", "External");
    std::vector<std::uint32_t> relisted;
    for (std::uint32_t n = 1; n <= 25; ++n) {
        // Without this a mark from an earlier stall would count again for this one.
        marks->clear_dirty_marks();
        note_events_poll_stall(sapp, "cursor");
        if (marks->container_mark(ws)) {
            EXPECT_TRUE(marks->container_mark(state::share_key("S1")));
            relisted.push_back(n);
        }
    }
    // 3 x 1, 3 x 2, 3 x 4 and 3 x 8; the next would be 48, beyond the 25 stalls made here. A
    // re-list does not reset the count, which ends at 25.
    EXPECT_EQ(relisted, (std::vector<std::uint32_t>{3, 6, 12, 24}));
    EXPECT_EQ(state->cadence.stalled_polls.load(), 25u);
}

TEST_F(EventsPollTest, Loop) {
    log::Capture capture(log::Level::Debug);
    state->cadence.set_events_cursor("2026-01-01T00:00:00.000000Z");
    // A count above zero, so the reset and the catch-up line can be seen.
    state->cadence.stalled_polls = 4;
    push(api::EventsSearchResponse{"true", {}});  // the first poll: empty, drained
    rt::spawn_detached(runtime.executor(), run_events_poll(sapp, cancel, deps), "events");
    clock->settle();
    clock->advance_and_settle(60s);
    ASSERT_EQ(searched().size(), 1u);
    const auto advanced = state->cadence.get_events_cursor();
    EXPECT_NE(advanced, std::optional<std::string>("2026-01-01T00:00:00.000000Z")) << "an empty drained fetch advances";
    EXPECT_EQ(state->cadence.stalled_polls.load(), 0u);
    EXPECT_TRUE(capture.contains("Events cursor advanced again \u2014 the stream has caught up"));

    // Woken early, but not before the 5 s spacing; page 3 fails after two full pages.
    push(api::EventsSearchResponse{"true", page_of(250)});
    push(api::EventsSearchResponse{"true", page_of(250)});
    // With the two full pages above, these are requests two to four of the test; the error ends
    // the walk.
    push(tl::unexpected(api::PollError(api::GeneralError("connection reset"))));
    state->events_poll_wake->notify();
    clock->settle();
    // The first poll was less than 5 s ago, so the wake has to wait.
    EXPECT_EQ(searched().size(), 1u);
    clock->advance_and_settle(5s);
    ASSERT_EQ(searched().size(), 2u) << "the wake ends the idle wait once the spacing has passed";
    clock->advance_and_settle(3s);
    EXPECT_EQ(searched().size(), 4u);
    EXPECT_EQ(dump("SELECT COUNT(*) FROM activity_events"), std::vector<std::string>{"500"});
    // With the cursor unmoved the next poll asks for the same range again, so what the failed page
    // held is not skipped.
    EXPECT_EQ(state->cadence.get_events_cursor(), advanced) << "the cursor stays after a failure";
    EXPECT_EQ(state->cadence.take_fast_path_fault(), std::string(kEventsFailedFault));
    const auto warned = lines_with(capture, "Events poll request failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("\"delivered\":500"), std::string::npos) << warned[0];
    clock->advance_and_settle(29s);
    EXPECT_EQ(searched().size(), 4u) << "30 s back-off";
}

// The pool holds the fixture's connection and one more: every statement of the code under test
// runs on that one, whose statements are logged.
class EventsPollWrites : public EventsPollTest {
protected:
    // Set in the constructor, so it is in place before any `SetUp` runs and uses the pool.
    EventsPollWrites() { pool_config_.max_size = 2; }
    void SetUp() override {
        EventsPollTest::SetUp();
        // With one of two connections held by the fixture, this is the other one. It goes back to
        // the pool at the end of `SetUp`, and the log stays attached to its handle.
        auto other = pool().get();
        ASSERT_TRUE(other);
        statements.emplace(other->handle());
    }
    void TearDown() override {
        statements.reset();
        EventsPollTest::TearDown();
    }
    // For each statement `matches` picks: the number of the transaction it ran in (counting the
    // BEGINs of the log from 1), or 0 outside any.
    std::vector<int> transactions_of(const std::function<bool(const std::string&)>& matches) const {
        std::vector<int> out;
        int begun = 0;
        // An empty filter selects every logged statement, and the log is read in order, so `begun`
        // is the number of the transaction a statement belongs to. With BEGIN, two inserts,
        // COMMIT, BEGIN and one insert, the inserts give 1, 1, 2.
        for (const auto& e : statements->entries_of("")) {
            if (e.sql.starts_with("BEGIN")) ++begun;
            if (matches(e.sql)) out.push_back(e.in_transaction ? begun : 0);
        }
        return out;
    }
    std::vector<int> transactions_of(const std::string& part) const {
        return transactions_of([&](const std::string& sql) { return sql.find(part) != std::string::npos; });
    }
    // The same for the statements that write to `table`.
    std::vector<int> writes_to(const std::string& table) const {
        return transactions_of([&](const std::string& sql) {
            // Looks at the first word, so a SELECT that names the table is not counted.
            const bool write = sql.starts_with("INSERT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE");
            return write && sql.find(table) != std::string::npos;
        });
    }
    // True if at least one matching statement ran on a runtime worker. With no match at all it is
    // false, so pair it with a check that the statements were run.
    bool any_on_a_worker(const std::string& part) const {
        const auto found = statements->entries_of(part);
        return std::any_of(found.begin(), found.end(), [](const auto& e) { return e.on_runtime_worker; });
    }
    std::optional<history::testing::StatementLog> statements;
};

// A page of events is one commit, not one per event, and the rows are written off the runtime's
// workers.
TEST_F(EventsPollWrites, EachFetchedPageIsStoredInOneTransactionOffTheWorkers) {
    state->cadence.set_events_cursor("2026-01-01T00:00:00.000000Z");
    push(api::EventsSearchResponse{"true", page_of(250)});
    push(api::EventsSearchResponse{"true", page_of(10)});
    rt::spawn_detached(runtime.executor(), run_events_poll(sapp, cancel, deps), "events");
    clock->settle();
    clock->advance_and_settle(60s);
    clock->advance_and_settle(2s);
    ASSERT_EQ(searched().size(), 2u);
    EXPECT_EQ(dump("SELECT COUNT(*) FROM activity_events"), std::vector<std::string>{"260"});
    const auto in = transactions_of("INSERT OR IGNORE INTO activity_events");
    ASSERT_EQ(in.size(), 260u);
    EXPECT_NE(in.front(), 0) << "the first page commits as one";
    // Transaction numbers are compared here: all 250 inserts of the first page carry the number of
    // the first insert, and the 10 of the second page carry another.
    EXPECT_EQ(std::count(in.begin(), in.end(), in.front()), 250);
    EXPECT_NE(in.back(), 0);
    EXPECT_NE(in.back(), in.front()) << "the second page has a transaction of its own";
    EXPECT_EQ(std::count(in.begin(), in.end(), in.back()), 10);
    EXPECT_FALSE(any_on_a_worker("activity_events"));
}

// The pre-flags, tombstones and lifts of one poll's events commit together, off the runtime's
// workers; a delete event is one pre-flag and one tombstone statement, a repeated one included.
TEST_F(EventsPollWrites, TheDeleteRecordsOfAPollAreOneTransactionOfTwoStatementsPerDelete) {
    workspace("W1", "One", std::nullopt);
    folder("workspace", "F1", "W1", "W1", "Docs");
    for (const char* id : {"d1", "d2", "d3"}) file("workspace", id, "W1", "F1", std::string(id) + ".txt");
    // Makes the delete of d1 in the next batch a repeated one. Its statements are cleared from the
    // log below, which also restarts the transaction numbers at 1.
    map({event("workspace_storage_file_deleted", "d1")});
    statements->clear();
    map({event("workspace_storage_file_deleted", "d1"), event("workspace_storage_file_deleted", "d2"),
         event("workspace_storage_file_deleted", "d3"), event("workspace_storage_file_restored", "gone"),
         event("workspace_storage_file_updated", "d1")});
    // The fourth write is the lift for `gone`, which runs though that node has no tombstone; the
    // update of d1 adds none.
    EXPECT_EQ(writes_to("node_tombstones"), (std::vector<int>{1, 1, 1, 1})) << "three tombstones and one lift";
    EXPECT_EQ(transactions_of("SET missing_since = ? WHERE workspace_id"), (std::vector<int>{1, 1, 1})) << "three pre-flags";
    EXPECT_EQ(transactions_of("COMMIT").size(), 1u);
    EXPECT_FALSE(any_on_a_worker("node_tombstones"));
    EXPECT_EQ(dump("SELECT node_id, node_kind FROM node_tombstones ORDER BY node_id"),
              (std::vector<std::string>{"d1|file", "d2|file", "d3|file"}));
    EXPECT_EQ(dump("SELECT COUNT(*) FROM workspace_files WHERE missing_since = '0001-01-01T00:00:00+00:00'"), std::vector<std::string>{"3"});
}

TEST_F(EventsPollTest, StorageEventsAndNewTargets) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"storage", true}, {"transfer", true}, {"Storage", false}, {"transfers", false}, {"", false}, {std::nullopt, false}};
    for (const auto& [sub, storage] : cases) {
        auto e = event("workspace_storage_file_added", "n");
        e.subcategory = sub;
        // Set in all cases to show that only the subcategory decides, by an exact, case-sensitive
        // match.
        e.category = "storage";
        EXPECT_EQ(is_storage_event(e), storage) << sub.value_or("<none>");
    }
    const std::unordered_set<std::string> before{"a", "b"}, after{"a", "b", "c"};
    EXPECT_TRUE(new_target_ids(before, before).empty());
    // The result is what the first set has and the second lacks. With two ids only the size is
    // checked, since an unordered set promises no order.
    EXPECT_EQ(new_target_ids(after, before), std::vector<std::string>{"c"});
    EXPECT_EQ(new_target_ids(before, {}).size(), 2u);
}

TEST_F(EventsPollTest, UnauthorizedErrors) {
    // Status and code vary separately: two codes count even with status 400, and status 401 counts
    // with a code that does not count by itself.
    auto api_error = [](std::uint16_t status, std::int64_t code) {
        return api::PollError(api::GeneralError::from_api(api::ZorvApiError{{code, "x", {}, {}}, status}));
    };
    EXPECT_TRUE(is_unauthorized(api::PollError::auth()));
    EXPECT_TRUE(is_unauthorized(api_error(400, 10011)));
    EXPECT_TRUE(is_unauthorized(api_error(400, 10008)));
    EXPECT_TRUE(is_unauthorized(api_error(401, 1)));
    EXPECT_FALSE(is_unauthorized(api_error(400, 1)));
    EXPECT_FALSE(is_unauthorized(api::PollError(api::GeneralError("timed out"))));
}

TEST_F(EventsPollTest, LifecycleResync) {
    log::Capture capture(log::Level::Info);
    workspace("W1", "One", std::nullopt);
    share("S-old", "Leaving", "r");
    std::vector<std::string> synced, emitted, swept_shares;
    auto s = std::make_shared<SyncServices>();
    // Acts as a listing that finds a new workspace: the row appears during the resync, so W-new is
    // a target that was not there at its start.
    s->sync_all_workspaces = [&](state::AppState&, db::DbConnection&) -> rt::Task<bool> {
        workspace("W-new", "Joined", std::nullopt, "z");
        exec("UPDATE workspaces SET refreshed = 'z'");
        co_return true;
    };
    s->sync_user_shares = [&](state::AppState&, db::DbConnection&) -> rt::Task<bool> { co_return true; };
    s->load_stale_workspace_ids = [](db::DbConnection&, const std::string&) -> Result<Ids> { return Ids{}; };
    s->load_stale_share_ids = [](db::DbConnection&, const std::string&, bool) -> Result<Ids> { return Ids{"S-old"}; };
    // The double removes the row itself, so S-old is gone when the cohort's members are worked out
    // again.
    s->sweep_stale_shares_with_cascade = [&](db::DbConnection&, const Ids& ids, Ops&) {
        swept_shares = ids;
        exec("DELETE FROM shares WHERE share_id = 'S-old'");
    };
    // Expected for new containers only; W1 was known before and must not appear in `synced`.
    s->sync_workspace_nodes = [&](state::AppState&, db::DbConnection&, std::string id) -> rt::Task<NodeSyncOutcome> {
        synced.push_back(id);
        co_return NodeSyncOutcome{id, {}, {}, {}, true, false, {}};
    };
    s->emit = [&](std::string_view e) { emitted.emplace_back(e); };
    sapp.services = s;
    auto lp = std::make_shared<LongPollDeps>();
    // Fails each poll without a network. It captures nothing, since the restarted cohort may go on
    // calling it after the test body's locals are gone, until `TearDown` cancels.
    lp->poll = [](std::string, std::string, std::optional<std::string>, std::uint64_t, std::string) -> rt::Task<ActivityPollResult> {
        co_return tl::unexpected(api::PollError(api::GeneralError("offline")));
    };
    state->cadence.set_long_poll_cohort_members({state::workspace_key("W1"), state::share_key("S-old")});

    state->cadence.sync_running = true;
    // The same call is made twice; this one returns without syncing because of the running cycle,
    // and the flag has to be lowered for the second to work.
    run_on(resync_containers_after_lifecycle_events(sapp, lp));
    EXPECT_TRUE(synced.empty()) << "nothing while a cycle runs";
    state->cadence.sync_running = false;

    run_on(resync_containers_after_lifecycle_events(sapp, lp));
    EXPECT_EQ(synced, std::vector<std::string>{"W-new"});
    EXPECT_EQ(swept_shares, std::vector<std::string>{"S-old"});
    // The cohort is restarted with the containers now stored: W-new has joined and S-old has
    // dropped out.
    EXPECT_EQ(state->cadence.get_long_poll_cohort_members(),
              (std::set<state::LongPollTarget>{state::workspace_key("W-new"), state::workspace_key("W1")}));
    EXPECT_EQ(emitted, std::vector<std::string>{"sync-complete"});
    EXPECT_TRUE(capture.contains("Syncing nodes for new containers"));
    EXPECT_TRUE(capture.contains("Container resync completed"));
}

}  // namespace
}  // namespace quilta::sync::testing
