// The placeholder operation sink and the change notice.
#include <future>
#include <thread>

#include "base/log.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "stored/notify.hpp"

namespace quilta::stored {
namespace {

using cloud_filter::DeleteOp;

// Checks how placeholder operations are queued and how a change notice hands them to the installed
// applier. Deletes of made-up paths serve as markers, so lost, repeated or reordered operations
// show up in a plain comparison. The sink is tested alone, first in sequence and then with a
// racing thread. The notice is tested in three forms: a plain call, one that a task awaits, and
// one that returns a token. The applier is set through a free function rather than on the app
// state, so it has to be cleared between tests.
PlaceholderOp del(const std::string& path) { return DeleteOp{path}; }

TEST(PlaceholderOpSink, DrainReturnsPushOrderOnceAndTheSinkStaysUsable) {
    PlaceholderOpSink sink;
    EXPECT_TRUE(drain_placeholder_op_sink(sink).empty());
    push_placeholder_ops(sink, del("/a"));
    push_placeholder_ops(sink, del("/b"));
    // The element type is deduced from del, which returns PlaceholderOp rather than DeleteOp; that
    // makes the vector comparable with the drained one.
    EXPECT_EQ(drain_placeholder_op_sink(sink), (std::vector{del("/a"), del("/b")}));
    EXPECT_TRUE(drain_placeholder_op_sink(sink).empty());
    push_placeholder_ops(sink, del("/c"));
    EXPECT_EQ(drain_placeholder_op_sink(sink), std::vector{del("/c")});
}

TEST(PlaceholderOpSink, PushesRacingDrainsAreNeitherLostNorDuplicated) {
    PlaceholderOpSink sink;
    constexpr int kPushes = 2000;
    std::vector<PlaceholderOp> drained;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        for (int i = 0; i < kPushes; ++i) push_placeholder_ops(sink, del(std::to_string(i)));
        // Set after the last push. The loop below may see it before having drained the final
        // operations, so one more drain follows the join.
        done = true;
    });
    while (!done) {
        auto part = drain_placeholder_op_sink(sink);
        drained.insert(drained.end(), part.begin(), part.end());
    }
    pusher.join();
    auto rest = drain_placeholder_op_sink(sink);
    drained.insert(drained.end(), rest.begin(), rest.end());
    // Must stop the test on a mismatch, since the loop below indexes up to kPushes - 1.
    ASSERT_EQ(drained.size(), std::size_t{kPushes});
    // With a single pusher, the value at index i must be i. That one comparison rules out loss,
    // repeats and reordering, also across the borders between drained parts.
    for (int i = 0; i < kPushes; ++i) EXPECT_EQ(drained[i], del(std::to_string(i)));
}

class NotifyTest : public ::testing::Test {
protected:
    // The tests install lambdas that capture their locals by reference. Clearing the applier keeps
    // a later test from calling one whose locals are gone.
    void TearDown() override { set_diff_applier({}); }
    state::AppState app;
    log::Capture capture;
};

TEST_F(NotifyTest, FullResyncOnlyLogsOneTraceLine) {
    int applied = 0;
    // An applier is installed so that a count of 0 means it was not called, rather than that there
    // was none to call.
    set_diff_applier([&](state::AppState&, std::vector<PlaceholderOp>) { ++applied; });
    notify_filesystem_changed(app, {FilesystemChange::FullResync{}});
    EXPECT_EQ(applied, 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr(R"("level":"TRACE")"));
    EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr(
        "notify_filesystem_changed: FullResync no-op on Windows (next sync will diff)"));
    EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr("quilta_desktop_lib::sync::notify"));
}

TEST_F(NotifyTest, AnEmptyDiffCallsAndLogsNothing) {
    int applied = 0;
    set_diff_applier([&](state::AppState&, std::vector<PlaceholderOp>) { ++applied; });
    notify_filesystem_changed(app, {FilesystemChange::Diff{}});
    EXPECT_EQ(applied, 0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(NotifyTest, ADiffReachesTheApplierInOrderOrIsDroppedWithoutOne) {
    // Runs before this test installs an applier, and so depends on TearDown having removed the one
    // from an earlier test.
    notify_filesystem_changed(app, {FilesystemChange::Diff{{del("/x")}}});
    EXPECT_TRUE(capture.contains("notify_filesystem_changed: no placeholder applier, diff dropped"));

    std::vector<PlaceholderOp> seen;
    set_diff_applier([&](state::AppState& a, std::vector<PlaceholderOp> ops) {
        EXPECT_EQ(&a, &app);
        seen = std::move(ops);
    });
    // Handed over in reverse alphabetical order, so an applier input that had been sorted would
    // fail the comparison.
    notify_filesystem_changed(app, {FilesystemChange::Diff{{del("/b"), del("/a")}}});
    EXPECT_EQ(seen, (std::vector{del("/b"), del("/a")}));
}

// The paths are taken by value because the coroutine runs on after the caller's temporary list is
// gone. The app and the counter are references and must outlive the task.
rt::Task<void> notices(state::AppState& app, std::vector<std::string> paths, std::atomic<int>& completed) {
    for (auto& path : paths) {
        auto applied = notify_filesystem_changed_on_task(app, {FilesystemChange::Diff{{del(path)}}});
        co_await std::move(applied);
        // Reached after the await returns, so the counter gives the number of notices whose batch
        // has been applied.
        ++completed;
    }
}

// Notices from tasks on the runtime: each completes only once its batch is applied, the batches
// are applied one at a time in the order handed in, and never on a runtime worker (the commit's
// file work blocks).
TEST_F(NotifyTest, BatchesAreAppliedOneAtATimeInOrderOffTheWorkersBeforeTheNoticeCompletes) {
    std::mutex mutex;
    std::vector<std::string> applied;  // guarded by mutex
    int applying = 0, most_at_once = 0;  // guarded by mutex
    bool on_a_worker = false;          // guarded by mutex
    std::promise<void> release_first;
    auto first_held = release_first.get_future().share();
    std::atomic<bool> first_begun{false};
    // Counts itself in on entry and out at the end, so two overlapping calls would raise
    // most_at_once to 2. The first lock is released before the wait on "/1"; otherwise the test
    // thread could not look at the applied list while that batch is held.
    set_diff_applier([&](state::AppState&, std::vector<PlaceholderOp> ops) {
        const auto path = std::get<DeleteOp>(ops.at(0)).path.string();
        {
            std::lock_guard lock(mutex);
            most_at_once = std::max(most_at_once, ++applying);
            on_a_worker |= rt::on_runtime_worker();
        }
        if (path == "/1") {
            first_begun = true;
            first_held.wait();
        }
        std::lock_guard lock(mutex);
        applied.push_back(path);
        --applying;
    });
    auto ex = rt::Runtime::global().executor();
    std::atomic<int> first_done{0}, others_done{0};
    rt::spawn_detached(ex, notices(app, {"/1"}, first_done), "first");
    // Polls for at least 4 s in steps of 1 ms, so a batch that never starts fails the assertion
    // below instead of hanging the test.
    for (int i = 0; i < 4000 && !first_begun; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(first_begun);
    // Started once "/1" is inside the applier, which fixes the order between the two tasks. Within
    // this task "/3" is not handed in until "/2" has been applied.
    rt::spawn_detached(ex, notices(app, {"/2", "/3"}, others_done), "others");
    rt::ManualClock(ex).settle();
    EXPECT_EQ(first_done.load(), 0);  // its batch is not applied yet
    {
        // The scope ends the lock before the first batch is released, because the applier needs
        // the mutex to record its path and finish.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(applied.empty());
    }
    release_first.set_value();
    for (int i = 0; i < 4000 && (first_done < 1 || others_done < 2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One notice from the first task and two from the second. Checked before the lists are
    // compared, so that a timeout is reported as such.
    ASSERT_EQ(first_done.load() + others_done.load(), 3);
    std::lock_guard lock(mutex);
    EXPECT_EQ(applied, (std::vector<std::string>{"/1", "/2", "/3"}));
    EXPECT_EQ(most_at_once, 1);
    // The flag is set with |=, so a single call on a worker is enough to fail here.
    EXPECT_FALSE(on_a_worker);
}

// The notice that does not wait: its token turns once its batch is applied, after the batches
// handed in before it, and at once for a change with nothing to apply.
TEST_F(NotifyTest, ALaterNoticeTurnsItsTokenOnceItsBatchIsApplied) {
    std::promise<void> release_first;
    auto first_held = release_first.get_future().share();
    std::mutex mutex;
    std::vector<std::string> applied;  // guarded by mutex
    set_diff_applier([&](state::AppState&, std::vector<PlaceholderOp> ops) {
        const auto path = std::get<DeleteOp>(ops.at(0)).path.string();
        // Waits before taking the mutex, so the held batch does not keep the lock while it blocks.
        if (path == "/1") first_held.wait();
        std::lock_guard lock(mutex);
        applied.push_back(path);
    });
    auto first = notify_filesystem_changed_later(app, {FilesystemChange::Diff{{del("/1")}}});
    auto second = notify_filesystem_changed_later(app, {FilesystemChange::Diff{{del("/2")}}});
    EXPECT_FALSE(second.is_cancelled());  // behind the first, which is held
    // Its token has turned although "/1" is still held, so a change without operations does not
    // queue behind earlier batches. The same goes for the full resync below.
    EXPECT_TRUE(notify_filesystem_changed_later(app, {FilesystemChange::Diff{}}).is_cancelled());
    EXPECT_TRUE(notify_filesystem_changed_later(app, {FilesystemChange::FullResync{}}).is_cancelled());
    // Has to come before the blocking wait: the second batch cannot be applied while the first is
    // held.
    release_first.set_value();
    rt::block_on(second.cancelled());
    // Waiting for the second token alone is enough, since batches are applied in the order handed
    // in and the first token must have turned by then.
    EXPECT_TRUE(first.is_cancelled());
    std::lock_guard lock(mutex);
    EXPECT_EQ(applied, (std::vector<std::string>{"/1", "/2"}));
}

}  // namespace
}  // namespace quilta::stored
