// Remote changes between two full cycles, end to end over the real database file and the fake
// service over HTTP: its held long poll and event log feed the long-poll cohort, the events poll
// and the dirty worker, started as the cycle's closing phase starts them, store through the tree
// syncs' own persist steps and scoped sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/helpers/db_time.hpp"
#include "sync/dirty/worker.hpp"
#include "sync/events_poll/mod.hpp"
#include "sync/long_poll/long_poll.hpp"
#include "sync/mod.hpp"
#include "tests/support/fake_service/change_feed.hpp"
#include "tests/support/quick_fast_path.hpp"
#include "tests/sync/sync_fixture.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

std::vector<std::string> rows(db::DbConnection& c, const std::string& sql) {
    std::vector<std::string> out;
    SQLite::Statement q(c.db(), sql);
    while (q.executeStep()) {
        std::string line;
        for (int i = 0; i < q.getColumnCount(); ++i) line += (i ? "|" : "") + (q.getColumn(i).isNull() ? std::string("<null>") : q.getColumn(i).getString());
        out.push_back(line);
    }
    return out;
}

class FastPathEndToEnd : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        auto c = conn();
        for (const auto& sql : {std::string("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('O1', 'r', 'acme', 'Acme', 1)"),
                                workspace_row_sql("W1", "Design", "acme", "r", "Design"), folder_row_sql("workspace", "F", "W1", "W1", "Docs"),
                                folder_row_sql("workspace", "G", "W1", "W1", "Old"), file_row_sql("workspace", "f1", "W1", "F", "old.txt"),
                                file_row_sql("workspace", "g1", "W1", "G", "gone.txt")})
            c.db().exec(sql);
        // As a full sync stores them: the service's ids beside the local ones.
        c.db().exec("UPDATE workspace_files SET refreshed = '2000-01-01T00:00:00+00:00', server_file_id = file_id");
        c.db().exec("UPDATE workspace_folders SET refreshed = '2000-01-01T00:00:00+00:00', server_folder_id = folder_id");
        {
            std::lock_guard lock(storage->mutex);
            storage->add_folder("workspace", "W1", "root", "F", "Docs");
            storage->add_folder("workspace", "W1", "root", "G", "Old");
            storage->add_file("workspace", "W1", "F", "f1", "old.txt", 3, "h1");
            storage->add_file("workspace", "W1", "G", "g1", "gone.txt", 3, "h2");
        }
        feed = fake::install_change_feed(*fake, storage, account);
        feed->now = [clock = state_clock] { return clock->wall_now(); };
        log_in("tok");

        // The program's record: the real single-folder persist steps and scoped sweep.
        auto s = make_sync_services();
        s->notify_filesystem_changed = [this](state::AppState&, Ops ops) -> rt::Task<void> {
            std::lock_guard lock(ops_mutex);
            for (auto& op : ops) handed_on.push_back(cloud_filter::debug_string(op));
            co_return;
        };
        sapp.state = session->app_state_ptr();
        sapp.services = s;
        sapp.executor = rt::Runtime::global().executor();
        sapp.fast_path = quilta::testing::quick_fast_path();
    }
    void TearDown() override {
        auto& cadence = app().cadence;
        cadence.cancel_long_poll_cohort();
        cadence.cancel_events_poll_task();
        cadence.cancel_dirty_worker_task();
        fake->stop();
        SyncWorld::TearDown();
    }

    // The closing phase of a cycle: cohort, events poll with its seeded cursor, dirty worker.
    void start_three_tasks() {
        auto& cadence = app().cadence;
        const std::string seed = db::micros_z(state_clock->wall_now() - 300s);
        auto c = conn();
        run(replace_long_poll_cohort(sapp, c, seed));
        cadence.set_events_cursor(seed);
        rt::spawn_detached(sapp.executor, run_events_poll(sapp, cadence.renew_events_poll_token()), "events_poll");
        rt::spawn_detached(sapp.executor, run_dirty_worker(sapp, app().dirty_marks, cadence.renew_dirty_worker_token()), "dirty_worker");
    }
    // Moves the state's clock on while the real requests run.
    bool settle_until(const std::function<bool()>& done) {
        return wait_until([&] {
            state_clock->advance(20ms);
            return done();
        });
    }

    std::shared_ptr<fake::ChangeFeed> feed;
    SyncApp sapp;
    std::mutex ops_mutex;
    std::vector<std::string> handed_on;
};

TEST_F(FastPathEndToEnd, ChangesAtTheServiceReachTheDatabaseThroughFolderListingsOnly) {
    start_three_tasks();
    ASSERT_TRUE(wait_until([&] { return fake->count("v1.0/activity/poll/W1/") >= 1; })) << "the long poll is held at the service";
    fake->clear_requests();
    {
        std::lock_guard lock(storage->mutex);
        storage->rename_node("workspace", "W1", "f1", "new.txt");
        storage->add_file("workspace", "W1", "F", "f2", "added.txt", 5, "h3");
        storage->delete_node("workspace", "W1", "g1");
    }
    auto c = conn();
    const bool arrived = settle_until([&] {
        return rows(c, "SELECT file_id, name FROM workspace_files ORDER BY file_id") == std::vector<std::string>{"f1|new.txt", "f2|added.txt"} &&
               !rows(c, "SELECT node_id FROM node_tombstones WHERE node_id = 'g1'").empty();
    });
    ASSERT_TRUE(arrived) << ::testing::PrintToString(rows(c, "SELECT file_id, name, parent FROM workspace_files"));

    std::set<std::string> listed;
    for (const auto& r : fake->requests()) {
        if (r.path.ends_with("/list")) listed.insert(r.path);
        EXPECT_FALSE(r.path.starts_with("v1.0/workspace/list") || r.path.starts_with("v1.0/shares")) << "no account re-listing: " << r.path;
    }
    EXPECT_EQ(listed, (std::set<std::string>{"v1.0/workspace/W1/storage/F/list", "v1.0/workspace/W1/storage/G/list"}));
    EXPECT_GE(fake->count("v1.0/events/search/"), 1u);
    // The listings' operations reach the change notice (after their commits) at the paths the mount
    // shows: the file added, the rename within Docs, the delete in Old.
    auto handed = [&](std::string_view kind, std::string_view text) {
        std::lock_guard lock(ops_mutex);
        return std::any_of(handed_on.begin(), handed_on.end(),
                           [&](const std::string& op) { return op.starts_with(kind) && op.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(settle_until([&] {
        return handed("Add", "\"added.txt\"") && handed("Rename", "Docs/old.txt") && handed("Rename", "Docs/new.txt") &&
               handed("Delete", "Old/gone.txt");
    })) << [&] {
        std::lock_guard lock(ops_mutex);
        return ::testing::PrintToString(handed_on);
    }();
}

}  // namespace
}  // namespace quilta::sync::testing
