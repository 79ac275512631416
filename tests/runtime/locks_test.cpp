/*
 * Tests AsyncMutex and AsyncRwLock, whose waiters are suspended tasks and not blocked threads. A
 * guard owns the lock and can be moved, unlocked early or dropped, at which point queued waiters
 * get their turn. Many of the tests hold the lock first, spawn waiters, settle so that they are
 * queued, then release and settle again before looking. For the mutex, try_lock from the test
 * thread is the probe for whether it is free. Detached tasks use the test's locals by reference,
 * so they have to finish before the test returns.
 */
#include <thread>

#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using testing::ex;
using testing::Record;
using testing::settle;

TEST(AsyncMutex, TryLockAndGuardRelease) {
    AsyncMutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(static_cast<bool>(*g));
    EXPECT_FALSE(m.try_lock().has_value());

    // `g` still has a value after this, but the guard inside it is empty and no longer owns the
    // lock.
    AsyncMutex::Guard moved = std::move(*g);
    EXPECT_FALSE(static_cast<bool>(*g));
    EXPECT_FALSE(m.try_lock().has_value());  // moving does not release
    moved.unlock();
    EXPECT_FALSE(static_cast<bool>(moved));

    auto again = m.try_lock();
    ASSERT_TRUE(again.has_value());
    *again = AsyncMutex::Guard();  // assigning over a held guard releases it
    EXPECT_TRUE(m.try_lock().has_value());
}

// Waiters get the lock in the order they asked for it, and nobody barges in at a hand-over.
TEST(AsyncMutex, FifoUnderContention) {
    constexpr int kWaiters = 12;
    AsyncMutex m;
    Record<int> order;
    CancellationToken first_may_leave;
    auto held = m.try_lock();
    for (int i = 0; i < kWaiters; ++i) {
        spawn_detached(ex(), [](AsyncMutex& m, Record<int>& order, int i, CancellationToken leave) -> Task<void> {
            auto g = co_await m.lock();
            order.add(i);
            // The first waiter stays inside until told to leave. Otherwise the whole queue might
            // have passed through before the test's try_lock, which would then succeed.
            if (i == 0) co_await leave.cancelled();
            // Suspends with the lock held, which gives the other tasks a chance to get in out of
            // turn.
            co_await testing::yield();
        }(m, order, i, first_may_leave), "locker");
        settle();  // queued before the next one asks
    }
    held.reset();
    EXPECT_FALSE(m.try_lock().has_value());  // already handed to the first waiter
    first_may_leave.cancel();
    settle();
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(order.items(), expected);
    EXPECT_TRUE(m.try_lock().has_value());
}

// A plain counter changed on both sides of a suspension stays exact only if the lock excludes.
TEST(AsyncMutex, ExcludesAcrossSuspensions) {
    constexpr int kTasks = 8, kRounds = 200;
    AsyncMutex m;
    int counter = 0;
    std::atomic<int> finished{0};
    testing::Latch all;
    for (int t = 0; t < kTasks; ++t) {
        spawn_detached(ex(), [](AsyncMutex& m, int& counter, std::atomic<int>& finished, testing::Latch& all) -> Task<void> {
            for (int r = 0; r < kRounds; ++r) {
                auto g = co_await m.lock();
                const int seen = counter;
                // Other tasks can run between the load and the store. If one got the lock here it
                // would read the same value and an increment would be lost; with exclusion, 8
                // tasks of 200 rounds make 1600.
                co_await testing::yield();
                counter = seen + 1;
            }
            if (++finished == kTasks) all.open();
        }(m, counter, finished, all), "counter");
    }
    all.wait();
    // Each guard ends with its round of the loop, before the task counts itself finished, so the
    // lock must be free once the latch is open.
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, GuardMovedIntoASpawnedTaskKeepsTheLock) {
    AsyncMutex m;
    WakeSignal release;
    block_on(ex(), [](AsyncMutex& m, WakeSignal& release) -> Task<void> {
        auto g = co_await m.lock();
        // The guard is never used by name, but as a parameter it lives in the coroutine frame, so
        // the lock is held until this task ends.
        auto hold = [](AsyncMutex::Guard g, WakeSignal& release) -> Task<void> { co_await release.wait(); };
        auto here = co_await asio::this_coro::executor;
        spawn_detached(here, hold(std::move(g), release), "holder");
    }(m, release));
    settle();
    // The task that took the lock has ended by now, since block_on returned; only the spawned
    // holder keeps it.
    EXPECT_FALSE(m.try_lock().has_value());
    release.notify();
    settle();
    EXPECT_TRUE(m.try_lock().has_value());
}

// A waiter ended by race leaves the queue: the lock goes to the next live waiter.
TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
    AsyncMutex m;
    CancellationToken token;
    std::optional<bool> cancelled_got;
    std::atomic<bool> second_got{false};
    auto held = m.try_lock();
    spawn_detached(ex(), [](AsyncMutex& m, CancellationToken t, std::optional<bool>& got) -> Task<void> {
        auto r = co_await race(t, m.lock());
        // `r` is empty when the token ended the wait, and holds a guard only if the lock was
        // taken.
        got = r.has_value();
    }(m, token, cancelled_got), "cancelled-locker");
    // Puts the waiter that will be cancelled ahead of the second one, so the later release has to
    // pass over its place.
    settle();
    spawn_detached(ex(), [](AsyncMutex& m, std::atomic<bool>& got) -> Task<void> {
        auto g = co_await m.lock();
        got = true;
    }(m, second_got), "second-locker");
    settle();
    token.cancel();
    settle();
    ASSERT_TRUE(cancelled_got.has_value());
    EXPECT_FALSE(*cancelled_got);
    // The cancel must not let the second waiter in early, because `held` still owns the lock.
    EXPECT_FALSE(second_got.load());
    held.reset();
    settle();
    EXPECT_TRUE(second_got.load());
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAreNotStarved) {
    AsyncRwLock lock;
    Record<std::string> events;
    // Two readers hold the lock together.
    auto r1 = block_on(ex(), lock.read());
    // Returning at all shows that readers share: with `r1` alive, an exclusive lock would leave
    // this call waiting for ever.
    auto r2 = block_on(ex(), lock.read());
    // Records the name only once the lock is taken and then keeps it until `done` is notified, so
    // `events` lists the order of admission.
    auto acquire = [](AsyncRwLock& l, Record<std::string>& ev, std::string name, bool writer,
                      WakeSignal& done) -> Task<void> {
        if (writer) {
            auto g = co_await l.write();
            ev.add(name);
            co_await done.wait();
        } else {
            auto g = co_await l.read();
            ev.add(name);
            co_await done.wait();
        }
    };
    WakeSignal writer_done, reader_done;
    spawn_detached(ex(), acquire(lock, events, "writer", true, writer_done), "writer");
    settle();
    // A reader arriving after a queued writer waits behind it.
    spawn_detached(ex(), acquire(lock, events, "late reader", false, reader_done), "late-reader");
    settle();
    // The writer waits for both readers, and the late reader waits for the writer even though
    // readers hold the lock. Letting it in would allow a steady stream of readers to keep the
    // writer out.
    EXPECT_EQ(events.size(), 0u);
    r1.unlock();
    settle();
    // One reader is still inside, so the writer must go on waiting.
    EXPECT_EQ(events.size(), 0u);
    r2.unlock();
    settle();
    EXPECT_EQ(events.items(), std::vector<std::string>{"writer"});
    writer_done.notify();
    settle();
    EXPECT_EQ(events.items(), (std::vector<std::string>{"writer", "late reader"}));
    reader_done.notify();
    settle();
    // Free again: a writer gets in at once.
    auto w = block_on(ex(), lock.write());
    w.unlock();
}

TEST(AsyncRwLock, QueuedReadersAreAdmittedTogether) {
    AsyncRwLock lock;
    std::atomic<int> inside{0};
    CancellationToken leave;
    auto w = block_on(ex(), lock.write());
    for (int i = 0; i < 3; ++i) {
        spawn_detached(ex(), [](AsyncRwLock& l, std::atomic<int>& inside, CancellationToken leave) -> Task<void> {
            auto g = co_await l.read();
            ++inside;
            // No reader leaves before the token is cancelled, so a count of 3 cannot come from
            // readers taking turns.
            co_await leave.cancelled();
        }(lock, inside, leave), "reader");
    }
    settle();
    EXPECT_EQ(inside.load(), 0);
    w.unlock();
    settle();
    EXPECT_EQ(inside.load(), 3);  // all three hold the read lock at once
    leave.cancel();
    settle();
    // Completes only if all three readers have let go. `w` is declared after `lock`, so the new
    // guard is destroyed before the lock it refers to.
    w = block_on(ex(), lock.write());
}

}  // namespace
}  // namespace quilta::rt
