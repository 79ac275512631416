/*
 * Takes one quick pass through the runtime's main pieces on a runtime with two workers: blocking
 * on a task, a race ended from another thread, real and manual clocks, blocking work and the
 * mutex. The signal is never notified, so the race and the short timeout can only end without a
 * result.
 */
#include <gtest/gtest.h>
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
using namespace quilta::rt;
using namespace std::chrono_literals;
TEST(Smoke, Runs) {
  Runtime rt(2);
  EXPECT_EQ(block_on(rt.executor(), []() -> Task<int> { co_return 3; }()), 3);
  CancellationToken tok;
  WakeSignal never;
  auto t2 = tok;
  std::thread th([t2]{ t2.cancel(); });
  auto r = block_on(rt.executor(), [](CancellationToken t, WakeSignal& w) -> Task<bool> { co_return co_await race(t, w.wait()); }(tok, never));
  th.join();
  EXPECT_FALSE(r);
  auto r2 = block_on(rt.executor(), [](WakeSignal& w) -> Task<bool> { co_return co_await with_timeout(10ms, w.wait()); }(never));
  EXPECT_FALSE(r2);
  auto r3 = block_on(rt.executor(), []() -> Task<std::optional<int>> { co_return co_await with_timeout(10s, []() -> Task<int> { co_return 5; }()); }());
  EXPECT_EQ(r3, 5);
  ManualClock clock(rt.executor());
  std::atomic<int> woke{0};
  spawn_detached(rt.executor(), [](ManualClock& c, std::atomic<int>& w) -> Task<void> { for (int i=0;i<5;++i) { co_await c.sleep_for(1s); ++w; } }(clock, woke), "t");
  clock.settle();
  EXPECT_EQ(clock.sleepers(), 1u);
  // Each wake-up starts the next one-second sleep, so 3 s passes the wake-ups at 1, 2 and 3 s and
  // leaves the task in its fourth sleep.
  clock.advance_and_settle(3s);
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(block_on(rt.executor(), []() -> Task<int> { co_return co_await run_blocking([]{ return 7; }); }()), 7);
  AsyncMutex m;
  auto g = m.try_lock();
  EXPECT_TRUE(g.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
}
