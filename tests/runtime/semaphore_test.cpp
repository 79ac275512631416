#include "runtime/semaphore.hpp"
#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using testing::ex;
using testing::Record;
using testing::settle;

// Takes a permit, records `i`, then holds the permit until `leave` is cancelled.
Task<void> holder(AsyncSemaphore& s, Record<int>& got, int i, CancellationToken leave) {
    auto p = co_await s.acquire();
    if (!p) {
        got.add(-i);
        co_return;
    }
    got.add(i);
    co_await leave.cancelled();
}

TEST(AsyncSemaphore, PermitsAreCountedMovedAndGivenBack) {
    AsyncSemaphore s(2);
    auto a = s.try_acquire();
    auto b = s.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(s.try_acquire());
    AsyncSemaphore::Permit moved = std::move(*a);
    EXPECT_FALSE(static_cast<bool>(*a));
    EXPECT_EQ(s.available(), 0u);  // moving gives nothing back
    a.reset();
    EXPECT_EQ(s.available(), 0u);
    moved.release();
    EXPECT_EQ(s.available(), 1u);
    b.reset();
    EXPECT_EQ(s.available(), 2u);
}

// Waiters are served in order; a permit given back or added goes to the oldest of them.
TEST(AsyncSemaphore, WaitersAreServedInOrderByReleasesAndAdditions) {
    AsyncSemaphore s(1);
    Record<int> got;
    CancellationToken leave;
    auto held = s.try_acquire();
    for (int i = 1; i <= 3; ++i) {
        spawn_detached(ex(), holder(s, got, i, leave), "holder");
        settle();
    }
    EXPECT_EQ(got.size(), 0u);
    held.reset();
    settle();
    EXPECT_EQ(got.items(), std::vector<int>{1});
    EXPECT_FALSE(s.try_acquire());  // waiters go first
    s.add(1);
    settle();
    EXPECT_EQ(got.items(), (std::vector<int>{1, 2}));
    s.add(1);
    settle();
    EXPECT_EQ(got.items(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(s.available(), 0u);
    leave.cancel();
    settle();
    EXPECT_EQ(s.available(), 3u);
}

// Removing takes only free permits; the ones held stay valid and return into the count.
TEST(AsyncSemaphore, RemovingTakesOnlyFreePermits) {
    AsyncSemaphore s(4);
    auto a = s.try_acquire(), b = s.try_acquire(), c = s.try_acquire();
    EXPECT_EQ(s.remove_free(3), 1u);
    EXPECT_EQ(s.available(), 0u);
    EXPECT_TRUE(a && b && c);
    a.reset();
    EXPECT_EQ(s.remove_free(1), 1u);
    b.reset();
    c.reset();
    EXPECT_EQ(s.available(), 2u);
}

TEST(AsyncSemaphore, CloseAndTheTokenEndWaitsWithoutAPermit) {
    AsyncSemaphore s(0);
    Record<int> got;
    CancellationToken never, stop;
    spawn_detached(ex(), holder(s, got, 1, never), "closed");
    spawn_detached(ex(), [](AsyncSemaphore& s, Record<int>& got, CancellationToken stop) -> Task<void> {
        auto p = co_await s.acquire(stop);
        got.add(p ? 20 : -20);
    }(s, got, stop), "cancelled");
    settle();
    stop.cancel();
    settle();
    EXPECT_EQ(got.items(), std::vector<int>{-20});
    s.close();
    settle();
    EXPECT_EQ(got.items(), (std::vector<int>{-20, -1}));
    s.add(1);
    EXPECT_FALSE(s.try_acquire());
    EXPECT_FALSE(block_on(ex(), s.acquire()));
}

}  // namespace
}  // namespace quilta::rt
