// The timer loop driven by a ManualClock on an io_context that the test runs by hand, so every
// schedule is stepped deterministically and nothing waits for real time.
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/timers.hpp"

namespace quilta::base {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks when a timer starts its job and what it logs, by moving a clock by hand and then running
// the handlers that became ready. The fixture's job() builds a job that writes its start times
// into a Runs, start() registers it with the table, and advance_to() moves time and drains the
// io_context. After that a test compares the recorded starts, the log lines and the number of
// sleepers on the clock. Nothing happens between drains, so a test must drain after a start or a
// cancel before it looks at the effect.
constexpr std::string_view kSkipped = "Timer tick skipped \u2014 previous run still in flight";
constexpr std::string_view kCancelled = "Timer cancelled";
constexpr std::string_view kLeftInFlight = "Timer stopped with a run still in flight; leaving it to finish";
constexpr std::string_view kStopped = "Timer stopped";

// One parsed log record; `fields` keeps the whole object so that tests can read values such as
// running_for_secs.
struct Event {
    std::string level;
    std::string message;
    json fields;
};

// Run starts, as whole seconds after the test's start, and how many runs reached their end.
struct Runs {
    std::mutex mutex;
    std::vector<long> starts;
    int completed = 0;

    // Returns a copy taken under the lock, so the caller compares a snapshot.
    std::vector<long> started() {
        std::lock_guard lock(mutex);
        return starts;
    }
    int done() {
        std::lock_guard lock(mutex);
        return completed;
    }
};

class TimerLoop : public ::testing::Test {
protected:
    boost::asio::io_context ctx;
    // Needs the executor of `ctx`, and t0 needs the clock, so these members must stay in this
    // order.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(ctx.get_executor());
    rt::Clock::Mono t0 = clock->now();
    TimerTable table;
    log::Capture capture;

    // Ends the loops while the clock, the table and the io_context still exist; members are
    // destroyed after this body has run.
    ~TimerLoop() override {
        table.cancel_all_timers();
        drain();
    }

    // Runs every handler that is ready, including those the handlers make ready.
    void drain() {
        for (;;) {
            // An io_context that has run out of work is stopped and its poll() then does nothing,
            // so it is restarted before each poll. The loop ends when a poll runs no handler.
            ctx.restart();
            if (ctx.poll() == 0) break;
        }
    }

    void advance_to(std::chrono::seconds at) {
        // `at` counts from t0 and not from now: going from 299 to 300 moves the clock by one
        // second. The whole distance is one jump, so ticks passed on the way are seen late, not
        // one after another.
        clock->advance(t0 + at - clock->now());
        drain();
    }

    VoidResult start(TimerKind kind, std::uint64_t interval, bool run_at_start, TimerJob job) {
        // The interval is in whole seconds.
        return start_timer(table, ctx.get_executor(), clock, std::move(kind), interval, run_at_start, std::move(job));
    }

    // A job that records its start and then takes `length` of clock time; `gate`, when given, holds
    // it until the gate is cancelled; `fail` makes it throw after starting.
    TimerJob job(std::shared_ptr<Runs> runs, rt::Clock::Duration length = {},
                 std::optional<rt::CancellationToken> gate = std::nullopt, bool fail = false) {
        // The clock and t0 are copied when the job is made, so a later change of the fixture's t0
        // does not shift its times. The captures live in the lambda object and not in the
        // coroutine frame, so the job must outlive its unfinished runs.
        return [runs, clock = clock, t0 = t0, length, gate, fail]() -> rt::Task<void> {
            {
                // The block releases the mutex before the first co_await, so it is not held while
                // the run is suspended.
                std::lock_guard lock(runs->mutex);
                runs->starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count());
            }
            if (length > rt::Clock::Duration::zero()) {
                auto sleep = clock->sleep_for(length);
                co_await std::move(sleep);
            }
            if (gate) {
                auto wait = gate->cancelled();
                co_await std::move(wait);
            }
            // Thrown after the start was recorded and before the count goes up, so a failed run
            // appears in `starts` but not in `completed`.
            if (fail) throw std::runtime_error("job failed");
            std::lock_guard lock(runs->mutex);
            ++runs->completed;
        };
    }

    std::vector<Event> events() const {
        std::vector<Event> out;
        for (const auto& line : capture.lines()) {
            const json j = json::parse(line);
            // The capture can hold lines from other parts of the program; those, and lines without
            // a target, are passed over.
            if (j.value("target", "") != "quilta_desktop_lib::timers") continue;
            out.push_back({j.at("level").get<std::string>(), j.at("fields").at("message").get<std::string>(),
                           j.at("fields")});
        }
        return out;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.message);
        return out;
    }
};

TEST_F(TimerLoop, ScheduleKeepsItsGridAndSkipsTicksWhileARunIsInFlight) {
    struct Case {
        const char* name;
        bool run_at_start;
        std::chrono::seconds run_length;
        bool run_fails;
        std::vector<long> checkpoints;  // seconds after start, visited in order
        std::vector<long> runs;
        std::vector<long> skipped_running_for;  // running_for_secs of each skip warning
    };
    // In the slow case the run from 0 lasts until 700, so the ticks at 300 and 600 are skipped, no
    // run starts at 700, and the next one waits for 900. In the late case the clock jumps to 1300
    // past four ticks; one run starts at once and the next comes at 1500, not at 1600. Checkpoints
    // such as 299 and 899 would expose a run that starts too early.
    const std::vector<Case> cases = {
        {"run at start", true, 0s, false, {299, 300, 600}, {0, 300, 600}, {}},
        {"first run after one interval", false, 0s, false, {299, 300, 599, 600}, {300, 600}, {}},
        {"slow run skips ticks", true, 700s, false, {300, 600, 700, 899, 900}, {0, 900}, {300, 600}},
        {"late tick fires once on the grid", false, 0s, false, {1300, 1499, 1500}, {1300, 1500}, {}},
        {"failed run counts as finished", true, 0s, true, {300, 600}, {0, 300, 600}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one clock that keeps moving forward, so the zero point is set anew for
        // each.
        t0 = clock->now();
        capture.clear();
        auto runs = std::make_shared<Runs>();
        ASSERT_TRUE(start(TimerKind::SyncTimer, 300, c.run_at_start, job(runs, c.run_length, std::nullopt, c.run_fails)));
        // Lets the loop take its first step at second 0, before time moves.
        drain();
        for (long at : c.checkpoints) advance_to(std::chrono::seconds(at));
        EXPECT_EQ(runs->started(), c.runs);

        std::vector<long> running_for;
        for (const auto& e : events()) {
            if (e.message != kSkipped) continue;
            EXPECT_EQ(e.level, "WARN");
            EXPECT_EQ(e.fields.at("timer_id"), "SyncTimer");
            EXPECT_EQ(e.fields.at("interval_secs"), 300);
            running_for.push_back(e.fields.at("running_for_secs").get<long>());
        }
        EXPECT_EQ(running_for, c.skipped_running_for);

        // Also frees the kind, which the next case registers again.
        table.cancel_timer(TimerKind::SyncTimer);
        drain();
        EXPECT_EQ(messages().back(), kStopped);
        // Let a run still going end before the next case.
        advance_to(std::chrono::seconds(c.checkpoints.back()) + c.run_length);
        // In the slow case the second run starts at 900 and sleeps until 1600, which is the 900 +
        // 700 just reached. With no sleeper left, neither a loop nor a job carries over.
        EXPECT_EQ(clock->sleepers(), 0u);
    }
}

TEST_F(TimerLoop, StopSequenceIdleAndWithARunInFlight) {
    struct Case {
        const char* name;
        bool run_at_start;
        std::vector<std::string_view> messages;
    };
    const std::vector<Case> cases = {
        {"idle", false, {kCancelled, kStopped}},
        {"run in flight", true, {kCancelled, kLeftInFlight, kStopped}},
    };
    const auto kind = TimerKind::custom("token_refresh");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t0 = clock->now();
        capture.clear();
        auto runs = std::make_shared<Runs>();
        // A fresh gate per case, as a cancelled one would no longer hold a run back.
        rt::CancellationToken gate;
        ASSERT_TRUE(start(kind, 300, c.run_at_start, job(runs, {}, gate)));
        drain();
        // Short of the 300 s interval, so there is no tick, and it is the running time expected in
        // the log below.
        advance_to(42s);
        EXPECT_TRUE(events().empty()) << "nothing is logged when a timer or a run starts";

        table.cancel_timer(kind);
        drain();
        const auto seen = events();
        ASSERT_EQ(seen.size(), c.messages.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].message, c.messages[i]);
            EXPECT_EQ(seen[i].level, "INFO");
            EXPECT_EQ(seen[i].fields.at("timer_id"), R"(Custom("token_refresh"))");
            if (seen[i].message == kLeftInFlight) {
                EXPECT_EQ(seen[i].fields.at("running_for_secs"), 42);
            }
        }
        // The loop's wait is gone, and a run held at the gate is not a sleeper on the clock.
        EXPECT_EQ(clock->sleepers(), 0u);

        // The run left in flight goes on to its own end.
        gate.cancel();
        drain();
        // The idle case never started a run, so opening the gate completes nothing there.
        EXPECT_EQ(runs->done(), c.run_at_start ? 1 : 0);
        EXPECT_EQ(runs->started().size(), c.run_at_start ? 1u : 0u);
    }
}

TEST_F(TimerLoop, StopBeforeTheTaskFirstRunsStillStartsTheRunAtStart) {
    auto runs = std::make_shared<Runs>();
    rt::CancellationToken gate;
    ASSERT_TRUE(start(TimerKind::Housekeeping, 300, true, job(runs, {}, gate)));
    table.cancel_timer(TimerKind::Housekeeping);  // the loop has not run yet
    drain();
    // The run due at start takes place even though the token was cancelled beforehand, and the
    // loop then reports it as left in flight.
    EXPECT_EQ(runs->started(), std::vector<long>{0});
    EXPECT_EQ(messages(), (std::vector<std::string>{std::string(kCancelled), std::string(kLeftInFlight),
                                                    std::string(kStopped)}));
    gate.cancel();
    drain();
    EXPECT_EQ(runs->done(), 1);
}

TEST_F(TimerLoop, DuplicateStartIsRefusedAndTheRunningTimerIsUntouched) {
    auto first = std::make_shared<Runs>();
    auto second = std::make_shared<Runs>();
    ASSERT_TRUE(start(TimerKind::SyncTimer, 300, true, job(first)));
    drain();
    advance_to(100s);

    // Asks for another interval and an immediate run, so any effect of the refused call would show
    // up in `second` or in the starts of `first`.
    auto refused = start(TimerKind::SyncTimer, 60, true, job(second));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Timer SyncTimer is already running");
    drain();
    advance_to(300s);
    advance_to(600s);
    EXPECT_EQ(first->started(), (std::vector<long>{0, 300, 600}));
    EXPECT_TRUE(second->started().empty());
    EXPECT_TRUE(table.has_timer(TimerKind::SyncTimer));
}

TEST_F(TimerLoop, CustomNamesDifferingInCaseRunSideBySide) {
    auto lower = std::make_shared<Runs>();
    auto upper = std::make_shared<Runs>();
    ASSERT_TRUE(start(TimerKind::custom("token_refresh"), 300, false, job(lower)));
    ASSERT_TRUE(start(TimerKind::custom("Token_Refresh"), 100, false, job(upper)));
    // The name matches the first timer exactly, so this one is refused while the other spelling
    // was accepted.
    auto refused = start(TimerKind::custom("token_refresh"), 300, false, job(upper));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, R"(Timer Custom("token_refresh") is already running)");

    drain();
    advance_to(100s);
    // Stepped one tick at a time, because a single jump to 200 would merge both ticks into one
    // late run.
    advance_to(200s);
    table.cancel_timer(TimerKind::custom("Token_Refresh"));
    drain();
    advance_to(300s);
    // The lower-case timer keeps its 300 s schedule although its neighbour was cancelled at 200.
    EXPECT_EQ(lower->started(), std::vector<long>{300});
    EXPECT_EQ(upper->started(), (std::vector<long>{100, 200}));
    EXPECT_TRUE(table.has_timer(TimerKind::custom("token_refresh")));
}

TEST_F(TimerLoop, StopAndImmediateRestartRunsBesideTheOldRun) {
    auto runs = std::make_shared<Runs>();
    rt::CancellationToken gate;
    ASSERT_TRUE(start(TimerKind::SyncTimer, 1800, true, job(runs, {}, gate)));
    drain();
    advance_to(10s);

    table.cancel_timer(TimerKind::SyncTimer);
    // The kind is free as soon as it is cancelled, even though the old loop has not run since and
    // its job still waits at the gate.
    ASSERT_TRUE(start(TimerKind::SyncTimer, 1800, true, job(runs, {}, gate)));
    drain();
    // The old run started at 0 and the new timer's at 10, with neither finished.
    EXPECT_EQ(runs->started(), (std::vector<long>{0, 10}));
    EXPECT_EQ(runs->done(), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{std::string(kCancelled), std::string(kLeftInFlight),
                                                    std::string(kStopped)}));

    // Both runs wait at the same gate, so opening it takes the count from 0 to 2.
    gate.cancel();
    drain();
    EXPECT_EQ(runs->done(), 2);
    // The new timer's schedule counts from its own start.
    advance_to(1810s);
    EXPECT_EQ(runs->started(), (std::vector<long>{0, 10, 1810}));
}

TEST_F(TimerLoop, BadArgumentsAreRefusedWithoutRegistering) {
    auto runs = std::make_shared<Runs>();
    // An interval of zero would give a schedule that never moves forward, so it is refused at the
    // start.
    auto zero = start(TimerKind::UpdateCheck, 0, true, job(runs));
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message, "Timer UpdateCheck needs an interval of at least 1 second");
    auto empty = start(TimerKind::UpdateCheck, 3600, true, TimerJob{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "Timer UpdateCheck has no job to run");
    drain();
    EXPECT_FALSE(table.has_timer(TimerKind::UpdateCheck));
    EXPECT_TRUE(runs->started().empty());
    // The two refusals left no entry behind, otherwise this start would be turned down as already
    // running.
    EXPECT_TRUE(start(TimerKind::UpdateCheck, 3600, true, job(runs)).has_value());
}

TEST_F(TimerLoop, HugeIntervalNeverTicks) {
    auto runs = std::make_shared<Runs>();
    // UINT64_MAX seconds does not fit a signed 64-bit count, so a plain conversion would wrap to a
    // negative interval and a tick already due.
    ASSERT_TRUE(start(TimerKind::FileHistoryCleanup, UINT64_MAX, false, job(runs)));
    drain();
    advance_to(std::chrono::seconds(100LL * 365 * 86400));
    EXPECT_TRUE(runs->started().empty());
    // The loop is still waiting; it has not ended because of the size of the interval.
    EXPECT_EQ(clock->sleepers(), 1u);
}

TEST_F(TimerLoop, RacingStartsRegisterExactlyOneCancellableTimer) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        capture.clear();
        auto runs = std::make_shared<Runs>();
        // Holds each thread until both have arrived, so that the two starts overlap as closely as
        // possible.
        std::latch go(2);
        VoidResult results[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                // Each thread writes its own slot, and the results are read after the joins, so
                // they need no lock.
                results[i] = start(TimerKind::SyncTimer, 1800, false, job(runs));
            });
        }
        for (auto& t : threads) t.join();

        const int wins = int(results[0].has_value()) + int(results[1].has_value());
        ASSERT_EQ(wins, 1);
        const auto& loser = results[0] ? results[1] : results[0];
        EXPECT_EQ(loser.error().message, "Timer SyncTimer is already running");

        // Handlers run here on the test's thread, once both starters are done.
        drain();
        ASSERT_EQ(clock->sleepers(), 1u);
        table.cancel_timer(TimerKind::SyncTimer);
        drain();
        // Had the loser's token been stored over the winner's, one loop would still be waiting.
        ASSERT_EQ(clock->sleepers(), 0u);
        EXPECT_EQ(messages(), (std::vector<std::string>{std::string(kCancelled), std::string(kStopped)}));
    }
}

TEST_F(TimerLoop, CancelAllStopsEveryTimer) {
    auto runs = std::make_shared<Runs>();
    ASSERT_TRUE(start(TimerKind::SyncTimer, 1800, false, job(runs)));
    ASSERT_TRUE(start(TimerKind::custom("BuildStampTimer"), 3600, false, job(runs)));
    ASSERT_TRUE(start(TimerKind::custom("SessionHeartbeatTimer"), 30, false, job(runs)));
    drain();
    // One sleeper per loop, each waiting for its first tick.
    ASSERT_EQ(clock->sleepers(), 3u);
    table.cancel_all_timers();
    drain();
    EXPECT_EQ(clock->sleepers(), 0u);
    int stopped = 0;
    for (const auto& m : messages()) stopped += m == kStopped;
    EXPECT_EQ(stopped, 3);
    // As long as the longest of the three intervals, so a timer that had survived would have
    // started a run by now.
    advance_to(3600s);
    EXPECT_TRUE(runs->started().empty());
}

}  // namespace
}  // namespace quilta::base
