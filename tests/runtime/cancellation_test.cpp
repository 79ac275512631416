/*
 * Pins down how a CancellationToken spreads a cancel: copies share one state, and a cancel goes
 * down to children and grandchildren but never up. Callbacks and waiting tasks must see it from
 * whichever thread it comes. The last test repeats a race between cancelling threads and waiting
 * tasks; its detached tasks use locals of the round by reference, so a second token and two
 * latches keep the round open until they are done.
 */
#include <thread>

#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using testing::ex;

TEST(CancellationToken, SharedStateAndChildren) {
    struct Case {
        const char* name;
        std::function<void(CancellationToken& root, CancellationToken& child, CancellationToken& grandchild)> act;
        // Expected is_cancelled() of each token after `act`. Cancelling only the child, for
        // example, gives false, true, true.
        bool root, child, grandchild;
    };
    const std::vector<Case> cases = {
        {"nothing", [](auto&, auto&, auto&) {}, false, false, false},
        {"cancel a copy of the root",
         [](auto& r, auto&, auto&) {
             CancellationToken copy = r;
             copy.cancel();
         },
         true, true, true},
        {"destroying copies cancels nothing",
         [](auto& r, auto& c, auto&) {
             { CancellationToken a = r, b = c; }
         },
         false, false, false},
        {"cancel the child only", [](auto&, auto& c, auto&) { c.cancel(); }, false, true, true},
        {"cancel the grandchild only", [](auto&, auto&, auto& g) { g.cancel(); }, false, false, true},
        {"cancel twice stays cancelled",
         [](auto& r, auto&, auto&) {
             r.cancel();
             r.cancel();
         },
         true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancellationToken root;
        CancellationToken child = root.child();
        CancellationToken grandchild = child.child();
        c.act(root, child, grandchild);
        EXPECT_EQ(root.is_cancelled(), c.root);
        EXPECT_EQ(child.is_cancelled(), c.child);
        EXPECT_EQ(grandchild.is_cancelled(), c.grandchild);
        // A copy is the same token as its source, but a child is not, even in the cases where both
        // end up cancelled.
        EXPECT_TRUE(CancellationToken(root).same_as(root));
        EXPECT_FALSE(child.same_as(root));
    }
}

TEST(CancellationToken, ChildOfACancelledTokenStartsCancelled) {
    CancellationToken root;
    root.cancel();
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, OnCancelCallbacks) {
    CancellationToken token;
    int fired = 0, dropped = 0;
    auto kept = token.on_cancel([&] { ++fired; });
    auto reset = token.on_cancel([&] { ++dropped; });
    // Giving up a registration, by reset or by leaving its scope, must take the callback out;
    // `dropped` counts those that ran anyway.
    reset.reset();
    {
        auto scoped = token.on_cancel([&] { ++dropped; });
    }
    CancellationToken::Registration moved;
    moved = token.on_cancel([&] { ++fired; });
    token.cancel();
    // A second cancel must not run the callbacks again: `kept` and `moved` fire once each, which
    // makes 2.
    token.cancel();
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(dropped, 0);

    // Registering on a cancelled token runs the callback at once, on this thread.
    std::thread::id ran_on;
    auto late = token.on_cancel([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CancellationToken, WaitingCompletesAtOnceOrWhenCancelledFromAnyThread) {
    CancellationToken early;
    early.cancel();
    block_on(ex(), early.cancelled());  // returns: the token was already cancelled

    CancellationToken later;
    std::thread canceller;
    block_on(ex(), [](CancellationToken t, std::thread& th) -> Task<void> {
        th = std::thread([t] { t.cancel(); });
        // The cancel may come before or after this wait begins, and both orders have to end it.
        co_await t.cancelled();
    }(later, canceller));
    canceller.join();
    EXPECT_TRUE(later.is_cancelled());
}

// Many threads cancel while many tasks wait, register and take children: every waiter ends, and
// every callback whose registration outlives the cancel runs exactly once.
TEST(CancellationToken, ConcurrentCancelWaitAndRegister) {
    constexpr int kRounds = 30, kWaiters = 8, kCancellers = 4;
    for (int round = 0; round < kRounds; ++round) {
        CancellationToken root, release;
        std::atomic<int> woke{0}, ended{0}, callbacks{0};
        testing::Latch all_woke, all_ended;
        for (int i = 0; i < kWaiters; ++i) {
            // Even waiters watch the root and odd ones a child of it, so four see the cancel
            // directly and four inherit it.
            CancellationToken t = (i % 2 == 0) ? root : root.child();
            spawn_detached(ex(), [](CancellationToken t, CancellationToken release, std::atomic<int>& woke,
                                    std::atomic<int>& ended, std::atomic<int>& callbacks, testing::Latch& all_woke,
                                    testing::Latch& all_ended) -> Task<void> {
                // This may land before or after the cancel. If after, the callback runs at once
                // inside on_cancel, so each waiter still adds exactly one.
                auto reg = t.on_cancel([&callbacks] { ++callbacks; });
                co_await t.cancelled();
                // `t` is cancelled by now, so a child taken from it starts cancelled and this wait
                // ends too.
                co_await t.child().cancelled();
                if (++woke == kWaiters) all_woke.open();
                co_await release.cancelled();  // keeps `reg` alive until the cancellers are done
                if (++ended == kWaiters) all_ended.open();
            }(t, release, woke, ended, callbacks, all_woke, all_ended), "waiter");
        }
        std::vector<std::thread> cancellers;
        for (int i = 0; i < kCancellers; ++i) cancellers.emplace_back([root] { root.cancel(); });
        for (auto& t : cancellers) t.join();
        // The joins show that every cancel() has returned and the latch that every waiter has
        // registered; the count is final only after both.
        all_woke.wait();
        EXPECT_EQ(callbacks.load(), kWaiters);
        release.cancel();
        // The tasks hold references to this round's locals. Without this wait the round could end
        // and destroy them while a task still needs them.
        all_ended.wait();
    }
}

}  // namespace
}  // namespace quilta::rt
