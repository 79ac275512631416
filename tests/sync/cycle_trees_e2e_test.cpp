// The sync cycle with the real tree syncs and remote change detection, over the real database file
// and the fake service over HTTP: two organisations, five workspaces and two external shares.
// Cycles store the fake's trees; a rename, a delete and a workspace left at the fake reach the rows
// and the applier. Then two fault loops: the N-th database statement of a cycle fails, or its
// N-th request (500, reset, truncated body), for N = 0, 1, 2, ... until a cycle runs untouched;
// each faulty cycle removes nothing the fake still has, and the clean cycle after it converges.
// The request loop runs once more over first cycles, each of a fresh sign-in.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "db/helpers/settings.hpp"
#include "stored/notify.hpp"
#include "sync/mod.hpp"
#include "sync/remote_changes.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/sync/share_json.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

using cloud_filter::PlaceholderOp;
using stored::DiffApplier;
using stored::set_diff_applier;
using Json = nlohmann::json;
using Rows = std::set<std::string>;

// Live runs of one background loop, so a test can wait until exactly `n` remain.
class LiveRuns {
public:
    void started() {
        std::lock_guard lock(mutex_);
        ++live_;
    }
    void ended() {
        std::lock_guard lock(mutex_);
        --live_;
        changed_.notify_all();
    }
    // The count once the cancelled runs have ended (a deadline only against a hang).
    int settled_at(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return live_ <= n; });
        return live_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int live_ = 0;
};

// Temporary files, the database among them, in memory-backed storage where there is one: the
// loops commit thousands of transactions, and syncing each to disk would take most of their time.
class TempFilesInMemory {
public:
    TempFilesInMemory() {
        if (const char* dir = std::getenv("TMPDIR")) saved_ = dir;
        if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~TempFilesInMemory() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    TempFilesInMemory(const TempFilesInMemory&) = delete;
    TempFilesInMemory& operator=(const TempFilesInMemory&) = delete;

private:
    std::optional<std::string> saved_;
};

const std::vector<std::string> kWorkspaces{"W1", "W2", "W3", "W4", "W5"};
const std::vector<std::string> kShares{"S1", "S2"};

// The memory-backed temporary folder is set before the world creates its database.
class CycleOverTheTrees : private TempFilesInMemory, public SyncWorld {
protected:
    // Seven containers' passes write at once: a loaded machine can keep one waiting longer than
    // the short wait of the other tests, which would fail a clean cycle. The program's own wait.
    CycleOverTheTrees() { pool_config.busy_timeout_ms = db::PoolConfig{}.busy_timeout_ms; }
    void SetUp() override {
        SyncWorld::SetUp();
        log_in("tok");
        previous_applier = set_diff_applier([this](state::AppState&, std::vector<PlaceholderOp> ops) {
            std::lock_guard lock(mutex);
            for (auto& op : ops) applied.push_back(std::move(op));
        });
        services = make_sync_services();
        services->emit = [](std::string_view) {};
        install_remote_change_services(*services, [this] { return sync_app(); });
        // The real loops, counted while they run.
        auto events = services->run_events_poll;
        services->run_events_poll = [this, events](state::AppState& st, rt::CancellationToken token) {
            return counted(events_polls, events(st, std::move(token)));
        };
        auto dirty = services->run_dirty_worker;
        services->run_dirty_worker = [this, dirty](state::AppState& st, rt::CancellationToken token) {
            return counted(dirty_workers, dirty(st, std::move(token)));
        };
        arrange();
    }
    void TearDown() override {
        app().cadence.cancel_long_poll_cohort();
        app().cadence.cancel_events_poll_task();
        app().cadence.cancel_dirty_worker_task();
        EXPECT_EQ(events_polls.settled_at(0), 0);
        EXPECT_EQ(dirty_workers.settled_at(0), 0);
        set_diff_applier(std::move(previous_applier));
        SyncWorld::TearDown();
    }

    SyncApp sync_app() { return SyncApp{session->app_state_ptr(), services, rt::Runtime::global().executor()}; }
    static rt::Task<void> counted(LiveRuns& runs, rt::Task<void> loop) {
        runs.started();
        co_await std::move(loop);
        runs.ended();
    }

    // Acme holds W1-W3 and the shares' owner; Beta W4 and W5. Every container a folder with a
    // file, and a file at its top.
    void arrange() {
        auto c = conn();
        ASSERT_TRUE(c.exec("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES "
                           "('O1', 'r', 'acme.example', 'Acme', 1), ('O2', 'r', 'beta.example', 'Beta', 1)"));
        Json list = Json::array();
        for (const auto& id : kWorkspaces)
            list.push_back({{"id", id}, {"folder_name", "f-" + id}, {"name", "Space " + id}, {"perm_join", "member"},
                            {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", "joined"},
                            {"org_domain", id < "W4" ? "acme.example" : "beta.example"}});
        Json shares = Json::array();
        for (const auto& id : kShares) shares.push_back(share_json(id, {{"title", "Shared " + id}, {"user_status", "joined"}}));
        {
            std::lock_guard lock(account->mutex);
            account->workspaces = list;
            account->user_shares = shares;
        }
        std::lock_guard lock(storage->mutex);
        for (const auto& [word, ids] : {std::pair{"workspace", kWorkspaces}, {"share", kShares}})
            for (const auto& id : ids) {
                storage->add_folder(word, id, "root", id + "-d", "Ordner " + id);
                storage->add_file(word, id, id + "-d", id + "-f", "inner.txt", 3, "h1");
                storage->add_file(word, id, "root", id + "-t", "top é.txt", 5, "h2");
            }
    }

    // The fake's nodes as "table container id parent name" lines, the rows as the same lines.
    Rows fake_rows() {
        Rows out;
        std::lock_guard lock(storage->mutex);
        for (const auto& [key, container] : storage->containers) {
            const auto slash = key.find('/');
            const std::string word = key.substr(0, slash), id = key.substr(slash + 1);
            if (word == "workspace" && !listed_workspaces.count(id)) continue;
            for (const auto& [node_id, node] : container.nodes) {
                if (node_id == "root") continue;
                out.insert(fmt::format("{}_{} {} {} {} {}", word, node.type == "folder" ? "folders" : "files", id, node_id,
                                       node.parent == "root" ? id : node.parent, node.name));
            }
        }
        return out;
    }
    Rows stored_rows() {
        Rows out;
        auto c = conn();
        for (const auto& [table, container, id] :
             {std::tuple{"workspace_files", "workspace_id", "file_id"}, {"workspace_folders", "workspace_id", "folder_id"},
              {"share_files", "share_id", "file_id"}, {"share_folders", "share_id", "folder_id"}}) {
            SQLite::Statement q(c.db(), fmt::format("SELECT {}, {}, parent, name FROM {}", container, id, table));
            while (q.executeStep())
                out.insert(fmt::format("{} {} {} {} {}", table, q.getColumn(0).getString(), q.getColumn(1).getString(),
                                       q.getColumn(2).getString(), q.getColumn(3).getString()));
        }
        return out;
    }
    // Ids alone: what a faulty cycle may leave stale but never remove.
    static std::set<std::string> ids_of(const Rows& rows) {
        std::set<std::string> out;
        for (const auto& r : rows) {
            const auto first = r.find(' '), second = r.find(' ', first + 1), third = r.find(' ', second + 1);
            out.insert(r.substr(0, third));
        }
        return out;
    }

    // Another sign-in of the same account: a database of its own, nothing listed yet, and the
    // background loops and a retry of the last login's cycle stopped.
    void sign_in_afresh(std::size_t n) {
        app().cadence.stop_incremental_machinery();
        EXPECT_EQ(events_polls.settled_at(0), 0);
        EXPECT_EQ(dirty_workers.settled_at(0), 0);
        app().clear_db_pool();
        auto pool = db::init_database(db_dir.path / fmt::format("sign_in_{}.db", n), pool_config);
        ASSERT_TRUE(pool) << pool.error().message;
        app().set_db_pool(std::move(*pool));
        (void)app().cadence.take_fast_path_fault();
        app().cadence.full_walk_requested = false;
        app().cadence.failed_listing_cycles = 0;
        app().cadence.set_long_poll_cohort_members({});
        take_applied();
    }
    Rows stored_containers() {
        Rows out;
        auto c = conn();
        for (const auto& [table, column, label] :
             {std::tuple{"orgs", "org_id", "org"}, {"workspaces", "workspace_id", "workspace"}, {"shares", "share_id", "share"}}) {
            SQLite::Statement q(c.db(), fmt::format("SELECT {} FROM {}", column, table));
            while (q.executeStep()) out.insert(fmt::format("{} {}", label, q.getColumn(0).getString()));
        }
        return out;
    }

    // One cycle as the timer's tick runs it, every container walked.
    void cycle() {
        app().cadence.request_full_walk("test");
        run(sync_task(sync_app()));
        EXPECT_FALSE(app().cadence.sync_running.load());
    }
    std::vector<PlaceholderOp> take_applied() {
        std::lock_guard lock(mutex);
        return std::exchange(applied, {});
    }
    static std::size_t deletes_in(const std::vector<PlaceholderOp>& ops) {
        return static_cast<std::size_t>(
            std::count_if(ops.begin(), ops.end(), [](const PlaceholderOp& op) { return std::holds_alternative<cloud_filter::DeleteOp>(op); }));
    }
    void expect_one_loop_each() {
        EXPECT_EQ(events_polls.settled_at(1), 1);
        EXPECT_EQ(dirty_workers.settled_at(1), 1);
    }
    // After a faulty cycle nothing the fake holds is gone and no Delete went out; after the clean
    // cycle that follows, the rows are the fake's tree, with one events poll and dirty worker.
    void expect_nothing_lost_then_converged() {
        EXPECT_EQ(ids_of(stored_rows()), ids_of(fake_rows()));
        EXPECT_EQ(deletes_in(take_applied()), 0u);
        state_clock->advance(1s);
        cycle();
        EXPECT_EQ(stored_rows(), fake_rows());
        EXPECT_EQ(deletes_in(take_applied()), 0u);
        expect_one_loop_each();
    }
    // The next name of W1's top file, so every run of a loop has a change to carry.
    void rename_at_the_fake() {
        std::lock_guard lock(storage->mutex);
        storage->rename_node("workspace", "W1", "W1-t", fmt::format("renamed {}.txt", ++renames));
    }

    quilta::testing::DbFaultPlan plan;  // before the pool: every connection is watched
    std::shared_ptr<SyncServices> services;
    DiffApplier previous_applier;
    std::mutex mutex;
    std::vector<PlaceholderOp> applied;  // guarded by mutex
    LiveRuns events_polls, dirty_workers;
    std::set<std::string> listed_workspaces{kWorkspaces.begin(), kWorkspaces.end()};
    int renames = 0;
};

TEST_F(CycleOverTheTrees, CyclesStoreTheTreesAndCarryARenameADeleteAndAWorkspaceLeft) {
    cycle();
    EXPECT_EQ(stored_rows(), fake_rows());
    EXPECT_EQ(fake_rows().size(), 3u * 7u);
    EXPECT_EQ(take_applied().size(), 3u * 7u);
    expect_one_loop_each();

    rename_at_the_fake();
    {
        std::lock_guard lock(storage->mutex);
        storage->delete_node("workspace", "W2", "W2-f");
    }
    {
        std::lock_guard lock(account->mutex);
        account->workspaces.erase(4);  // W5
    }
    listed_workspaces.erase("W5");
    state_clock->advance(10s);
    cycle();
    auto ops = take_applied();
    std::vector<std::string> seen;
    for (const auto& op : ops) seen.push_back(cloud_filter::debug_string(op));
    ASSERT_EQ(ops.size(), 2u) << ::testing::PrintToString(seen);
    const cloud_filter::RenameOp* renamed = nullptr;
    const cloud_filter::DeleteOp* gone = nullptr;
    for (const auto& op : ops) {
        if (auto* r = std::get_if<cloud_filter::RenameOp>(&op)) renamed = r;
        if (auto* d = std::get_if<cloud_filter::DeleteOp>(&op)) gone = d;
    }
    ASSERT_TRUE(renamed && gone) << ::testing::PrintToString(seen);
    EXPECT_EQ(renamed->new_path.filename(), "renamed 1.txt");
    EXPECT_EQ(gone->path.filename(), "Space W5");
    // The deleted file is struck now and removed 60 s on.
    const auto struck = stored_rows();
    EXPECT_EQ(struck.count("workspace_files W2 W2-f W2-d inner.txt"), 1u);

    state_clock->advance(61s);
    cycle();
    ops = take_applied();
    ASSERT_EQ(ops.size(), 1u);
    const auto* removed = std::get_if<cloud_filter::DeleteOp>(&ops[0]);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->path.filename(), "inner.txt");
    EXPECT_EQ(stored_rows(), fake_rows());
    expect_one_loop_each();
}

// The statement loop runs as kParts tests, part p failing statements p, p + kParts, ...: every
// round ends converged, so the rounds need not run in order, and the parts run in the binary's
// shards at once.
constexpr std::uint64_t kParts = 4;
class CycleOverTheTreesInParts : public CycleOverTheTrees, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(CycleOverTheTreesInParts, AFailedStatementAnywhereInACycleLosesNothingAndTheNextCycleConverges) {
    cycle();
    ASSERT_EQ(stored_rows(), fake_rows());
    take_applied();
    for (std::uint64_t n = GetParam();; n += kParts) {
        SCOPED_TRACE(fmt::format("statement {}", n));
        rename_at_the_fake();
        state_clock->advance(1s);
        plan.arm(n);
        cycle();
        plan.disarm();
        const bool reached = plan.fired();
        expect_nothing_lost_then_converged();
        if (!reached || HasFailure()) break;
    }
}

TEST_F(CycleOverTheTrees, AFailedRequestAnywhereInACycleLosesNothingAndTheNextCycleConverges) {
    cycle();
    ASSERT_EQ(stored_rows(), fake_rows());
    take_applied();
    const std::vector<fake::Script> faults{fake::Script::answer(fake::FakeResponse::error(500, 1, "Internal error")),
                                           fake::Script::fault_of(fake::Fault::ResetBeforeHead),
                                           fake::Script::fault_of(fake::Fault::TruncateBody)};
    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE(fmt::format("request {}", n));
        rename_at_the_fake();
        state_clock->advance(1s);
        fake->script_nth(n, faults[n % faults.size()]);
        cycle();
        const bool reached = fake->requests_seen() > n;
        fake->clear_scripts();
        expect_nothing_lost_then_converged();
        if (!reached || HasFailure()) break;
    }
}

// The same faults in a first cycle, one account signed in afresh for each N: nothing is stored yet,
// so the fault may leave any part of the account unlisted. The cycle deletes nothing, and the
// next start, as the program makes it (no walk asked for by the test), stores the whole account.
TEST_F(CycleOverTheTrees, AFailedRequestAnywhereInAFirstCycleIsMadeGoodByTheNextStart) {
    {
        std::lock_guard lock(account->mutex);
        account->orgs = Json::array({{{"id", "O1"}, {"domain", "acme.example"}, {"name", "Acme"}},
                                     {{"id", "O2"}, {"domain", "beta.example"}, {"name", "Beta"}}});
    }
    const std::vector<fake::Script> faults{fake::Script::answer(fake::FakeResponse::error(500, 1, "Internal error")),
                                           fake::Script::fault_of(fake::Fault::ResetBeforeHead),
                                           fake::Script::fault_of(fake::Fault::TruncateBody)};
    const Rows containers{"org O1", "org O2", "share S1", "share S2", "workspace W1", "workspace W2",
                          "workspace W3", "workspace W4", "workspace W5"};
    std::size_t n = 0;
    for (;; ++n) {
        SCOPED_TRACE(fmt::format("request {}", n));
        sign_in_afresh(n);
        fake->script_nth(n, faults[n % faults.size()]);
        run(sync_task(sync_app()));
        const bool reached = fake->requests_seen() > n;
        fake->clear_scripts();
        EXPECT_FALSE(app().cadence.sync_running.load());
        EXPECT_EQ(deletes_in(take_applied()), 0u);
        state_clock->advance(1s);
        run(sync_task(sync_app()));
        EXPECT_EQ(stored_containers(), containers);
        EXPECT_EQ(stored_rows(), fake_rows());
        EXPECT_EQ(deletes_in(take_applied()), 0u);
        auto c = conn();
        EXPECT_EQ(db::load_setting_value(c, db::kInitialSyncCompleteKey), "1");
        if (!reached || HasFailure()) break;
    }
    EXPECT_GT(n, 20u);  // the loop did reach the first cycle's requests
    std::size_t removals = 0;
    for (const auto& r : fake->requests()) removals += r.method == "DELETE";
    EXPECT_EQ(removals, 0u);
}

INSTANTIATE_TEST_SUITE_P(Part, CycleOverTheTreesInParts, ::testing::Range<std::uint64_t>(0, kParts));

}  // namespace
}  // namespace quilta::sync::testing
