// The dirty worker on a manual clock with a double of the debounced sync task.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "base/log.hpp"
#include "runtime/clock.hpp"
#include "sync/dirty/worker.hpp"

namespace quilta::sync {
namespace {

using namespace std::chrono_literals;

// Runs the dirty worker against a manual clock and a double of the debounced sync task that
// records its target and start time. A test marks a folder or container in the shared `marks`,
// settles so the worker takes notice, then advances the clock and looks at the recorded calls.
// With `hold` set, the double waits on `release`, which keeps its slot and its container occupied
// until the test lets it return. The double reads `hold` without a lock, so it is set before
// `start()`.
class DirtyWorkerTest : public ::testing::Test {
protected:
    struct Call {
        DirtyTarget target;
        rt::Clock::Mono at;
    };

    void SetUp() override {
        app.state = state;
        app.executor = runtime.executor();
        app.uniform = std::make_shared<UniformSource>(11);
    }
    void TearDown() override {
        // The double reaches the fixture through `this`, so the worker is stopped and settled
        // before the members go away.
        cancel.cancel();
        clock->settle();
    }

    void start() {
        DebouncedTask fake = [this](SyncApp, DirtyJob job) -> rt::Task<DirtyJobOutcome> {
            {
                // The double runs on the runtime while the test thread reads `calls`; the lock's
                // scope closes before the co_await below.
                std::lock_guard lock(mutex);
                calls.push_back({job.target, clock->now()});
            }
            // Thrown after the call is recorded, so a failed run still counts in `taken()`.
            if (job.target.folder_id == "boom") throw std::runtime_error("listing blew up");
            if (hold) {
                // Nothing cancels this fresh token, so a held task ends only through `release` or
                // by being aborted from outside.
                auto waited = release.wait(rt::CancellationToken());
                co_await std::move(waited);
            }
            co_return DirtyJobOutcome{std::move(job), clock->now()};
        };
        rt::spawn_detached(runtime.executor(), run_dirty_worker(app, marks, cancel, fake), "worker");
        clock->settle();
    }
    std::vector<Call> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Lets one held task return and moves the clock past a 2 s busy pause.
    void finish_one() {
        release.notify();
        clock->settle();
        clock->advance_and_settle(2s);
    }

    // The order of the members matters: the clock needs the runtime's executor, the state needs
    // the clock, and `marks` comes from the state.
    rt::Runtime runtime{2};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(runtime.executor());
    std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(clock);
    std::shared_ptr<DirtyMarks> marks = state->dirty_marks;
    SyncApp app;
    rt::CancellationToken cancel;
    std::mutex mutex;
    std::vector<Call> calls;
    bool hold = false;
    rt::WakeSignal release;
    const rt::Clock::Mono t0 = clock->now();
    const LongPollTarget ws = state::workspace_key("ws-1");
};

TEST_F(DirtyWorkerTest, MarkFiresThreeSecondsAfterItsLastChangeThenFollowsUp) {
    start();
    clock->advance_and_settle(100s);  // idle: nothing happens while nothing is marked
    const auto marked = clock->now();
    marks->mark_folder_dirty(ws, "F");
    clock->settle();
    clock->advance_and_settle(2s);
    // The second mark restarts the 3 s wait at +2 s, so the run is due at +5 s and not at +3 s;
    // the probes fall at +4.999 s and +5 s.
    marks->mark_folder_dirty(ws, "F");
    clock->settle();
    clock->advance_and_settle(2999ms);
    EXPECT_TRUE(taken().empty());
    clock->advance_and_settle(1ms);
    ASSERT_EQ(taken().size(), 1u);
    EXPECT_EQ(taken()[0].at, marked + 5s);
    // Follow-ups 5, 15 and 40 s after each run, then none.
    clock->advance_and_settle(100s);
    const auto c = taken();
    ASSERT_EQ(c.size(), 4u);
    // Each wait counts from the run before it: 5 + 5 = 10, 10 + 15 = 25, 25 + 40 = 65. The advance
    // reached +105 s, so a fifth run up to then would have shown.
    EXPECT_EQ(c[1].at, marked + 10s);
    EXPECT_EQ(c[2].at, marked + 25s);
    EXPECT_EQ(c[3].at, marked + 65s);
}

TEST_F(DirtyWorkerTest, ConcurrencyLimitWaitsForACollectedEnd) {
    hold = true;
    start();
    // Four different containers, so only the limit of three slots can hold the fourth back, not a
    // busy container.
    for (const char* id : {"a", "b", "c", "d"}) marks->mark_container_dirty(state::workspace_key(id));
    clock->settle();
    clock->advance_and_settle(3s);
    EXPECT_EQ(taken().size(), 3u);
    clock->advance_and_settle(10s);
    EXPECT_EQ(taken().size(), 3u) << "the fourth waits for a slot";
    finish_one();
    ASSERT_EQ(taken().size(), 4u);
}

TEST_F(DirtyWorkerTest, DuringACycleOneTaskAtATimeAndWalkedContainersSkipped) {
    hold = true;
    state->cadence.sync_running = true;
    state->cadence.set_walk_set({"walked"});
    start();
    for (const char* id : {"walked", "a", "b"}) marks->mark_folder_dirty(state::workspace_key(id), "F");
    clock->settle();
    clock->advance_and_settle(3s);
    ASSERT_EQ(taken().size(), 1u);
    clock->advance_and_settle(10s);
    ASSERT_EQ(taken().size(), 1u) << "one task at a time during a cycle";
    finish_one();
    ASSERT_EQ(taken().size(), 2u);
    for (const auto& c : taken()) EXPECT_NE(c.target.container.id, "walked");
    // One task is still held here. With the cycle over, neither the limit of one nor the walk set
    // applies, so the skipped mark starts beside it.
    state->cadence.sync_running = false;
    clock->advance_and_settle(2s);  // the busy pause re-checks every 2 s
    ASSERT_EQ(taken().size(), 3u);
    EXPECT_EQ(taken()[2].target.container.id, "walked");
}

TEST_F(DirtyWorkerTest, BusyContainerIsRecheckedEveryTwoSeconds) {
    hold = true;
    start();
    marks->mark_folder_dirty(ws, "A");
    clock->settle();
    clock->advance_and_settle(3s);
    ASSERT_EQ(taken().size(), 1u);
    marks->mark_folder_dirty(ws, "B");
    clock->settle();
    clock->advance_and_settle(3s);
    EXPECT_EQ(taken().size(), 1u) << "its container is busy";
    const auto returned = clock->now();
    release.notify();  // the task returns; the worker is inside its 2 s pause
    clock->settle();
    clock->advance_and_settle(2s);
    const auto c = taken();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[1].target, DirtyTarget::folder(ws, "B"));
    // Only an upper bound: a start at the moment of the return passes, and so does one at the end
    // of the pause.
    EXPECT_LE(c[1].at, returned + 2s);
}

// A due mark of a busy container starts as soon as the task that held the container returns,
// not at the end of the 2 s pause: one container's folders are listed back to back.
TEST_F(DirtyWorkerTest, AFinishedTaskEndsTheBusyPause) {
    hold = true;
    start();
    for (const char* f : {"A", "B", "C", "D"}) marks->mark_folder_dirty(ws, f);
    clock->settle();
    clock->advance_and_settle(3s);
    ASSERT_EQ(taken().size(), 3u) << "one pass takes three marks of one container";
    marks->mark_folder_dirty(ws, "E");
    clock->settle();
    clock->advance_and_settle(3s);
    ASSERT_EQ(taken().size(), 3u) << "the container is busy and every slot taken";
    // Each `notify` lets one held task return and the clock stands still, so the next start must
    // carry the time of that return: first the fourth call, then the fifth.
    for (std::size_t started = 4; started <= 5; ++started) {
        const auto returned = clock->now();
        release.notify();
        clock->settle();
        const auto c = taken();
        ASSERT_EQ(c.size(), started);
        EXPECT_EQ(c.back().at, returned);
    }
}

TEST_F(DirtyWorkerTest, UnexplainedSignalBecomesAContainerReList) {
    log::Capture capture(log::Level::Info);
    start();
    marks->park_activity_signal(ws, std::nullopt);
    clock->settle();
    clock->advance_and_settle(15s);
    EXPECT_TRUE(taken().empty());
    EXPECT_TRUE(capture.contains("Activity signals went unexplained by the events poll \u2014 falling back to full container re-list"));
    clock->advance_and_settle(3s);
    ASSERT_EQ(taken().size(), 1u);
    EXPECT_EQ(taken()[0].target, DirtyTarget::whole(ws));
    // 15 s parked without an explanation, plus the usual 3 s after the resulting container mark.
    EXPECT_EQ(taken()[0].at, t0 + 18s);
}

TEST_F(DirtyWorkerTest, CancelAbortsTasksAndUntakenMarksSurvive) {
    hold = true;
    start();
    marks->mark_folder_dirty(ws, "A");
    clock->settle();
    clock->advance_and_settle(3s);
    ASSERT_EQ(taken().size(), 1u);
    // Marked right before the cancel, so its 3 s have not passed and the worker has not taken it.
    marks->mark_folder_dirty(state::workspace_key("later"), "F");
    cancel.cancel();
    clock->settle();
    clock->advance_and_settle(30s);
    EXPECT_EQ(taken().size(), 1u);
    EXPECT_TRUE(marks->folder_mark(state::workspace_key("later"), "F"));
    EXPECT_FALSE(marks->folder_mark(ws, "A")) << "no follow-up for the aborted task";
}

TEST_F(DirtyWorkerTest, ATaskThatThrowsFreesItsContainer) {
    log::Capture capture(log::Level::Warn);
    start();
    marks->mark_folder_dirty(ws, "boom");
    clock->settle();
    clock->advance_and_settle(3s);
    ASSERT_EQ(taken().size(), 1u);
    EXPECT_TRUE(capture.contains("Debounced sync task did not complete"));
    EXPECT_EQ(state->cadence.take_fast_path_fault(), std::string(kDebouncedTaskFault));
    EXPECT_FALSE(marks->folder_mark(ws, "boom")) << "no follow-up";
    marks->mark_folder_dirty(ws, "F");
    clock->settle();
    clock->advance_and_settle(3s);
    ASSERT_EQ(taken().size(), 2u) << "the container is not left busy";
}

}  // namespace
}  // namespace quilta::sync
