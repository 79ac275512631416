/*
 * Tests a ManualClock, which the test moves by hand, and the system clock, with sleeps that are
 * very short, already due or cancelled. The usual pattern is to spawn sleepers, settle so that
 * they are queued, move the clock, settle again and compare what was recorded. advance moves time
 * in one jump, while advance_and_settle stops at the deadlines on the way and lets the woken tasks
 * run there. Results are read after settling because the tasks run on other threads.
 */
#include <thread>

#include "runtime/blocking.hpp"
#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using namespace std::chrono_literals;
using testing::ex;
using testing::Record;

class ManualClockTest : public ::testing::Test {
public:
    ManualClock clock{ex()};
    // Must stay below `clock`: members are initialised in the order they are declared, and this
    // one reads the clock.
    Clock::Mono t0 = clock.now();

    long at(Clock::Mono t) const { return std::chrono::duration_cast<std::chrono::seconds>(t - t0).count(); }

    // Sleeps until t0 + `offset` and records `name` with the time it woke at.
    void spawn_sleeper(Record<std::pair<std::string, long>>& woke, std::string name, std::chrono::seconds offset) {
        // The lambda captures nothing and takes all it needs as parameters, which live in the
        // coroutine frame. Captures would die with the temporary lambda at the end of this
        // statement. `self` and `woke` are references and must outlive the task.
        spawn_detached(ex(), [](ManualClockTest& self, Record<std::pair<std::string, long>>& woke, std::string name,
                                std::chrono::seconds offset) -> Task<void> {
            if (co_await self.clock.sleep_until(self.t0 + offset, CancellationToken())) {
                woke.add({name, self.at(self.clock.now())});
            }
        }(*this, woke, std::move(name), offset), "sleeper");
    }
};

TEST_F(ManualClockTest, AdvanceAndSettleWakesInDeadlineOrderAtEachDeadline) {
    Record<std::pair<std::string, long>> woke;
    spawn_sleeper(woke, "c", 3s);
    spawn_sleeper(woke, "a", 1s);
    spawn_sleeper(woke, "b", 2s);
    spawn_sleeper(woke, "late", 10s);
    // Without this the clock could move before some of the sleepers are queued.
    clock.settle();
    EXPECT_EQ(clock.sleepers(), 4u);
    clock.advance_and_settle(5s);
    using P = std::pair<std::string, long>;
    // Each recorded time is the sleeper's own deadline and not 5, which shows that the clock
    // stopped at 1, 2 and 3 on its way.
    EXPECT_EQ(woke.items(), (std::vector<P>{{"a", 1}, {"b", 2}, {"c", 3}}));
    EXPECT_EQ(at(clock.now()), 5);
    EXPECT_EQ(clock.sleepers(), 1u);
    // 5 + 5 = 10 is exactly the deadline of "late", so a deadline that is just reached counts as
    // due.
    clock.advance_and_settle(5s);
    EXPECT_EQ(woke.size(), 4u);
    EXPECT_EQ(clock.sleepers(), 0u);
}

// One jump wakes everything due, earliest deadline first, equal deadlines in arrival order
// (observed on a one-worker runtime, where wake order is run order).
TEST(ManualClock, AdvanceWakesDueSleepersInDeadlineThenArrivalOrder) {
    Runtime single(1);
    ManualClock clock(single.executor());
    const auto t0 = clock.now();
    Record<int> order;
    const std::vector<std::pair<int, std::chrono::seconds>> sleepers = {{0, 3s}, {1, 1s}, {2, 2s}, {3, 1s}, {4, 9s}};
    for (const auto& [id, offset] : sleepers) {
        spawn_detached(single.executor(), [](ManualClock& c, Clock::Mono deadline, Record<int>& order, int id) -> Task<void> {
            if (co_await c.sleep_until(deadline, CancellationToken())) order.add(id);
        }(clock, t0 + offset, order, id), "sleeper");
    }
    clock.settle();
    // One jump makes ids 0 to 3 due. Ids 1 and 3 share the 1s deadline and keep their arrival
    // order, then come 2 at 2s and 0 at 3s; id 4 sleeps on until 9s.
    clock.advance(3s);
    clock.settle();
    EXPECT_EQ(order.items(), (std::vector<int>{1, 3, 2, 0}));
    clock.advance(6s);
    clock.settle();
    EXPECT_EQ(order.size(), 5u);
}

TEST_F(ManualClockTest, SleepOutcomes) {
    struct Case {
        const char* name;
        std::chrono::seconds deadline;  // relative to now
        bool cancel_before, cancel_while_sleeping;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"deadline reached", 5s, false, false, true},
        {"deadline already passed", -1s, false, false, true},
        {"deadline is now", 0s, false, false, true},
        {"token already cancelled", 5s, true, false, false},
        {"cancelled from another thread while sleeping", 5s, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancellationToken token;
        if (c.cancel_before) token.cancel();
        // Empty means that the task is still asleep, which keeps that state apart from a sleep
        // that ended with false.
        std::optional<bool> result;
        spawn_detached(ex(), [](ManualClock& clock, Clock::Mono deadline, CancellationToken t,
                                std::optional<bool>& out) -> Task<void> {
            out = co_await clock.sleep_until(deadline, t);
        }(clock, clock.now() + c.deadline, token, result), "sleeper");
        clock.settle();
        if (c.cancel_while_sleeping) {
            EXPECT_FALSE(result.has_value());
            EXPECT_EQ(clock.sleepers(), 1u);
            std::thread([token] { token.cancel(); }).join();
            clock.settle();
            EXPECT_EQ(clock.sleepers(), 0u);
        }
        // The -1s case is clamped to 0s so that the clock is not asked to go back. The cancelled
        // cases go past their deadline here as well and must still report false.
        clock.advance_and_settle(std::max(c.deadline, 0s));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.expected);
    }
}

TEST_F(ManualClockTest, WallClockFollowsAdvanceAndSetWall) {
    const auto w0 = clock.wall_now();
    EXPECT_EQ(w0, Clock::Wall(std::chrono::seconds(1'800'000'000)));
    clock.advance(90s);
    EXPECT_EQ(clock.wall_now() - w0, 90s);
    EXPECT_EQ(at(clock.now()), 90);
    clock.set_wall(w0 + 1h);  // a resume gap: the wall jumps, the monotonic clock does not
    EXPECT_EQ(clock.wall_now(), w0 + 1h);
    EXPECT_EQ(at(clock.now()), 90);
}

// settle() waits for what a woken task sets off: a spawned task, a hand-over and blocking work.
TEST_F(ManualClockTest, SettleWaitsForWorkTheWokenTaskStarted) {
    Record<std::string> steps;
    AsyncMutex m;
    auto held = m.try_lock();
    spawn_detached(ex(), [](ManualClock& clock, Record<std::string>& steps, AsyncMutex& m) -> Task<void> {
        co_await clock.sleep_for(1s);
        auto child = [](Record<std::string>& steps, AsyncMutex& m) -> Task<void> {
            // Keeps the child going long after its parent has ended, so a settle that waited only
            // for the woken task would return before the last step.
            for (int i = 0; i < 20; ++i) co_await testing::yield();
            auto g = co_await m.lock();
            auto text = [] { return std::string("blocking"); };
            // While the callable runs on a blocking thread the workers may have nothing queued, so
            // settle must count this work too.
            steps.add(co_await run_blocking(text));
        };
        steps.add("woke");
        auto here = co_await asio::this_coro::executor;
        spawn_detached(here, child(steps, m), "child");
    }(clock, steps, m), "parent");
    clock.settle();
    EXPECT_EQ(steps.size(), 0u);
    held.reset();
    clock.advance_and_settle(1s);
    EXPECT_EQ(steps.items(), (std::vector<std::string>{"woke", "blocking"}));
}

// A periodic sleeper is woken at every one of its deadlines within one advance_and_settle.
TEST_F(ManualClockTest, PeriodicSleeperWakesAtEveryDeadline) {
    Record<long> ticks;
    CancellationToken stop;
    spawn_detached(ex(), [](ManualClockTest& self, Record<long>& ticks, CancellationToken stop) -> Task<void> {
        auto next = self.t0;
        for (;;) {
            // Counted from the previous deadline and not from now(), so a late wake does not shift
            // the later ones.
            next += 2s;
            if (!co_await self.clock.sleep_until(next, stop)) co_return;
            ticks.add(self.at(self.clock.now()));
        }
    }(*this, ticks, stop), "periodic");
    clock.settle();
    clock.advance_and_settle(7s);
    // The move from 0 to 7 passes 2, 4 and 6. The next deadline is 8, so the task is asleep again
    // until `stop` ends it.
    EXPECT_EQ(ticks.items(), (std::vector<long>{2, 4, 6}));
    stop.cancel();
    clock.settle();
    EXPECT_EQ(clock.sleepers(), 0u);
}

// Another thread (here a woken task) may move the clock on while advance_and_settle waits for the
// workers; the advance then ends where the clock stands, never back at its own target.
TEST_F(ManualClockTest, AnAdvanceNeverMovesTheClockBackPastAnotherOne) {
    spawn_detached(ex(), [](ManualClockTest& self) -> Task<void> {
        // Runs when the advance of 10s below stops at second 1, and takes the clock from there to
        // 101.
        if (co_await self.clock.sleep_until(self.t0 + 1s, CancellationToken())) self.clock.advance(100s);
    }(*this), "advancer");
    const auto wall0 = clock.wall_now();
    clock.settle();
    clock.advance_and_settle(10s);
    // 1 + 100 = 101 is already past the target of 10, so the outer advance adds nothing. The wall
    // clock must have moved by the same amount.
    EXPECT_EQ(at(clock.now()), 101);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now() - wall0).count(), 101);
}

TEST(SystemClock, SleepsAndStopsEarlyWhenCancelled) {
    auto clock = Clock::system();
    EXPECT_TRUE(block_on(ex(), clock->sleep_for(1ms)));
    EXPECT_TRUE(block_on(ex(), clock->sleep_until(clock->now() - 1s, CancellationToken())));
    CancellationToken token;
    std::thread canceller;
    const bool slept = block_on(ex(), [](std::shared_ptr<Clock> clock, CancellationToken t, std::thread& th) -> Task<bool> {
        th = std::thread([t] { t.cancel(); });
        // A day is far longer than the test can take, so false comes from the cancel, whether it
        // lands before or during the sleep.
        co_return co_await clock->sleep_for(24h, t);
    }(clock, token, canceller));
    canceller.join();
    EXPECT_FALSE(slept);
    const auto wall = clock->wall_now();
    // About fifty years after the epoch: a rough check that this is calendar time and not a count
    // from some recent start.
    EXPECT_GT(wall.time_since_epoch(), std::chrono::hours(24 * 365 * 50));
}

}  // namespace
}  // namespace quilta::rt
