#include <thread>

#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using testing::ex;
using testing::settle;

// Spawns a task that waits once and counts its wake-ups.
void spawn_waiter(WakeSignal& signal, std::atomic<int>& woken) {
    spawn_detached(ex(), [](WakeSignal& s, std::atomic<int>& w) -> Task<void> {
        co_await s.wait();
        ++w;
    }(signal, woken), "waiter");
}

TEST(WakeSignal, PermitsDoNotAccumulate) {
    struct Case {
        const char* name;
        int notifies_before;  // with nobody waiting
        int waiters;
        int woken;
    };
    const std::vector<Case> cases = {
        {"no notify", 0, 1, 0},
        {"one stored permit", 1, 1, 1},
        {"three notifies store one permit", 3, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WakeSignal signal;
        std::atomic<int> woken{0};
        for (int i = 0; i < c.notifies_before; ++i) signal.notify();
        for (int i = 0; i < c.waiters; ++i) spawn_waiter(signal, woken);
        settle();
        EXPECT_EQ(woken.load(), c.woken);
        // Release whoever is still waiting so nothing outlives the signal.
        for (int i = c.woken; i < c.waiters; ++i) signal.notify();
        settle();
        EXPECT_EQ(woken.load(), c.waiters);
    }
}

TEST(WakeSignal, NotifyWakesOneWaiterAtATime) {
    WakeSignal signal;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) spawn_waiter(signal, woken);
    settle();
    for (int expected = 1; expected <= 3; ++expected) {
        signal.notify();
        settle();
        EXPECT_EQ(woken.load(), expected);
    }
}

TEST(WakeSignal, CancelledWaitReturnsFalseAndLeavesTheNotifyForTheNext) {
    WakeSignal signal;
    CancellationToken token;
    std::optional<bool> first;
    spawn_detached(ex(), [](WakeSignal& s, CancellationToken t, std::optional<bool>& out) -> Task<void> {
        out = co_await s.wait(t);
    }(signal, token, first), "cancelled-waiter");
    settle();
    token.cancel();
    settle();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(*first);
    signal.notify();  // nobody waits: stored
    EXPECT_TRUE(block_on(ex(), signal.wait(CancellationToken())));
    CancellationToken cancelled;
    cancelled.cancel();
    signal.notify();
    EXPECT_FALSE(block_on(ex(), signal.wait(cancelled)));
}

// A consumer that only ever waits when it has not yet seen everything produced must always be
// woken again: no notify is lost while producers on plain threads race with it (a lost one hangs).
TEST(WakeSignal, NoLostWakeUpsUnderContention) {
    constexpr int kProducers = 4, kEach = 500;
    WakeSignal signal;
    std::atomic<int> produced{0};
    std::optional<int> wakes;
    testing::Latch finished;
    spawn_detached(ex(), [](WakeSignal& s, std::atomic<int>& produced, std::optional<int>& out,
                            testing::Latch& finished) -> Task<void> {
        int n = 0;
        while (produced.load() < kProducers * kEach) {
            co_await s.wait();
            ++n;
        }
        out = n;
        finished.open();
    }(signal, produced, wakes, finished), "consumer");
    settle();  // the consumer waits before anything is produced
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                ++produced;
                signal.notify();
            }
        });
    }
    for (auto& t : producers) t.join();
    finished.wait();
    ASSERT_TRUE(wakes.has_value());
    EXPECT_GE(*wakes, 1);
    EXPECT_LE(*wakes, kProducers * kEach);
}

}  // namespace
}  // namespace quilta::rt
