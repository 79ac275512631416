/*
 * Checks that run_blocking moves a callable off the runtime's workers and brings its result or
 * exception back to the awaiting task, and that BlockingPool finishes its queue before it is gone.
 * The tests for run_blocking drive a task with block_on from the test thread and look at what came
 * back. The race test orders its threads with two latches, so the cancel is certain to arrive
 * while the work is still running.
 */
#include <stdexcept>
#include <thread>

#include "runtime/blocking.hpp"
#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using testing::ex;

TEST(RunBlocking, RunsOffTheWorkersAndResumesOnThem) {
    struct Where {
        // Both flags start at the value that fails the test, so a result that was never filled in
        // cannot pass.
        bool fn_on_worker = true;
        bool resumed_on_worker = false;
        std::thread::id fn_thread;
    };
    auto where = block_on(ex(), []() -> Task<Where> {
        Where w;
        auto [on_worker, id] = co_await run_blocking([] { return std::pair(on_runtime_worker(), std::this_thread::get_id()); });
        w.fn_on_worker = on_worker;
        w.fn_thread = id;
        w.resumed_on_worker = on_runtime_worker();
        co_return w;
    }());
    EXPECT_FALSE(where.fn_on_worker);
    EXPECT_TRUE(where.resumed_on_worker);
    EXPECT_NE(where.fn_thread, std::this_thread::get_id());
}

TEST(RunBlocking, ValuesMoveOnlyResultsAndErrors) {
    EXPECT_EQ(block_on(ex(), run_blocking([] { return 41 + 1; })), 42);
    // A unique_ptr cannot be copied, so this compiles only if the callable and its result are
    // moved all the way through.
    auto p = block_on(ex(), run_blocking([owned = std::make_unique<int>(5)]() mutable { return std::move(owned); }));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, 5);
    int side = 0;
    block_on(ex(), run_blocking([&side] { side = 9; }));
    EXPECT_EQ(side, 9);
    EXPECT_THROW(block_on(ex(), run_blocking([]() -> int { throw std::runtime_error("hash failed"); })),
                 std::runtime_error);
}

// The blocking work is not abandoned half-way when the awaiting task is raced: the task resumes
// only after the work is done, so whatever the work uses stays alive.
TEST(RunBlocking, RaceWaitsForTheBlockingWorkToFinish) {
    CancellationToken token;
    testing::Latch started, go_on;
    std::atomic<bool> work_done{false};
    std::thread canceller([&] {
        started.wait();
        token.cancel();
        // Opened only after cancel() has returned, so the work cannot finish before the token is
        // cancelled.
        go_on.open();
    });
    block_on(ex(), [](CancellationToken t, testing::Latch& started, testing::Latch& go_on,
                      std::atomic<bool>& done) -> Task<void> {
        auto work = [&] {
            started.open();
            go_on.wait();
            done = true;
        };
        (void)co_await race(t, run_blocking(work));
    }(token, started, go_on, work_done));
    canceller.join();
    EXPECT_TRUE(work_done.load());
}

TEST(BlockingPool, RunsEveryQueuedJobBeforeItIsDestroyed) {
    std::atomic<int> ran{0};
    {
        // The scope ends right after the last post, so the destructor has to see to whatever is
        // still queued before the count is read.
        BlockingPool pool(2);
        for (int i = 0; i < 50; ++i) pool.post([&ran] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace quilta::rt
