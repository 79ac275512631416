#include <functional>
#include <stdexcept>
#include <thread>

#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using namespace std::chrono_literals;
using testing::ex;
using testing::Record;

// An op that records how far it got: "start", then "resumed" if it ever came back from its wait,
// and "unwound" when its frame is destroyed.
Task<int> recorded_wait(Record<std::string>& log, WakeSignal& signal) {
    struct Unwind {
        Record<std::string>& log;
        ~Unwind() { log.add("unwound"); }
    } unwind{log};
    log.add("start");
    co_await signal.wait();
    log.add("resumed");
    co_return 1;
}

TEST(Race, OpWinsOrIsEndedAtItsSuspensionPoint) {
    struct Case {
        const char* name;
        bool cancel_before;      // token cancelled before race starts
        bool cancel_during;      // token cancelled while the op waits
        std::optional<int> result;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"op completes", false, false, 1, {"start", "resumed", "unwound"}},
        {"cancelled while waiting", false, true, std::nullopt, {"start", "unwound"}},
        {"already cancelled: op never starts", true, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record<std::string> log;
        WakeSignal signal;
        CancellationToken token;
        if (c.cancel_before) token.cancel();
        auto result = block_on(ex(), [](const Case& c, Record<std::string>& log, WakeSignal& signal,
                                        CancellationToken token) -> Task<std::optional<int>> {
            // Let the op reach its wait, then cancel or notify from a plain thread.
            std::thread poke([&c, &log, &signal, token] {
                if (c.cancel_before) return;
                while (log.size() == 0) std::this_thread::yield();
                if (c.cancel_during) token.cancel();
                else signal.notify();
            });
            auto r = co_await race(token, recorded_wait(log, signal));
            poke.join();
            co_return r;
        }(c, log, signal, token));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(log.items(), c.log);
    }
}

TEST(Race, OpFailureIsRethrownWithoutWaitingForTheToken) {
    CancellationToken never;
    EXPECT_THROW(block_on(ex(), race(never, []() -> Task<int> {
                              co_await testing::yield();
                              throw std::runtime_error("op failed");
                          }())),
                 std::runtime_error);
    EXPECT_THROW(block_on(ex(), race(never, []() -> Task<void> {
                              throw std::logic_error("void op failed");
                              co_return;
                          }())),
                 std::logic_error);
}

TEST(Race, VoidFormSaysWhetherTheOpCompleted) {
    CancellationToken token;
    EXPECT_TRUE(block_on(ex(), race(token, testing::yield())));
    token.cancel();
    EXPECT_FALSE(block_on(ex(), race(token, testing::yield())));
}

// An op waiting on `signal` two races deep, the outer race on `outer`, the inner on `inner`. Once
// the op waits, `poke` runs on a plain thread.
std::optional<int> nested_race(CancellationToken outer, CancellationToken inner, WakeSignal& signal,
                               Record<std::string>& log, std::function<void()> poke) {
    return block_on(ex(), [](CancellationToken outer, CancellationToken inner, WakeSignal& signal,
                             Record<std::string>& log, std::function<void()> poke) -> Task<std::optional<int>> {
        std::thread th([&log, poke] {
            while (log.size() == 0) std::this_thread::yield();
            poke();
        });
        auto nested = [](CancellationToken inner, WakeSignal& signal, Record<std::string>& log) -> Task<int> {
            auto r = co_await race(inner, recorded_wait(log, signal));
            co_return r.value_or(-1);
        };
        auto r = co_await race(outer, nested(inner, signal, log));
        th.join();
        co_return r;
    }(std::move(outer), std::move(inner), signal, log, std::move(poke)));
}

// The cancellation reaches an op nested two races deep.
TEST(Race, OuterCancellationEndsInnerRace) {
    CancellationToken outer, inner;
    WakeSignal never;
    Record<std::string> log;
    auto r = nested_race(outer, inner, never, log, [outer] { outer.cancel(); });
    EXPECT_EQ(r, std::nullopt);
    EXPECT_FALSE(inner.is_cancelled());
    EXPECT_EQ(log.items(), (std::vector<std::string>{"start", "unwound"}));
}

// The outer token is cancelled just as the inner op finishes, so the cancellation travels towards
// an inner race whose result is on its way: it must end in one result or the other and touch
// nothing the finished race has freed (the sanitizers see it when it does).
TEST(Race, OuterCancellationMeetingTheInnerResult) {
    constexpr int kRounds = 500;
    for (int round = 0; round < kRounds; ++round) {
        CancellationToken outer;
        WakeSignal signal;
        Record<std::string> log;
        auto r = nested_race(outer, CancellationToken(), signal, log, [outer, &signal] {
            signal.notify();
            outer.cancel();
        });
        ASSERT_TRUE(r == std::nullopt || r == 1) << "round " << round << ": " << r.value_or(-2);
        ASSERT_EQ(log.items().back(), "unwound") << "round " << round;
    }
}

Task<int> never_woken(WakeSignal& signal) {
    co_await signal.wait();
    co_return 1;
}

Task<void> race_into(CancellationToken token, WakeSignal& signal, std::optional<int>& out) {
    out = co_await race(std::move(token), never_woken(signal));
}

// A race driven on a context of its own, as a file-system callback drives its operation, ended by
// a token cancelled on another thread: the context ends the moment its task is done, so the
// cancelling thread must hold no copy of its executor by then (the sanitizers see it when it does).
TEST(Race, AContextOfItsOwnEndsAsSoonAsATokenFromAnotherThreadEndsTheRace) {
    constexpr int kRounds = 20000;
    for (int round = 0; round < kRounds; ++round) {
        CancellationToken token;
        WakeSignal never;
        std::optional<int> result = 0;
        std::thread canceller;
        {
            asio::io_context local(1);
            asio::co_spawn(local, race_into(token, never, result), asio::detached);
            canceller = std::thread([token] { token.cancel(); });
            local.run();
        }
        canceller.join();
        ASSERT_EQ(result, std::nullopt) << "round " << round;
    }
}

TEST(WithTimeout, RealDeadline) {
    EXPECT_EQ(block_on(ex(), with_timeout(1h, []() -> Task<int> { co_return 5; }())), 5);
    WakeSignal never;
    EXPECT_FALSE(block_on(ex(), with_timeout(1ms, never.wait())));
    EXPECT_TRUE(block_on(ex(), with_timeout(1h, testing::yield())));
}

TEST(WithTimeout, ClockDeadline) {
    ManualClock clock(ex());
    WakeSignal signal;
    Record<std::string> log;
    std::optional<std::optional<int>> result;
    testing::Latch done;
    spawn_detached(ex(), [](ManualClock& clock, WakeSignal& signal, Record<std::string>& log,
                            std::optional<std::optional<int>>& result, testing::Latch& done) -> Task<void> {
        result = co_await with_timeout(clock, 30s, recorded_wait(log, signal));
        done.open();
    }(clock, signal, log, result, done), "timeout");
    clock.settle();
    clock.advance_and_settle(29s);
    EXPECT_FALSE(done.is_open());
    clock.advance_and_settle(1s);
    done.wait();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(log.items(), (std::vector<std::string>{"start", "unwound"}));
    EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace quilta::rt
