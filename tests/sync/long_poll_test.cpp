// The long-poll loop on a manual clock with a scripted activity endpoint, and the cohort's start
// over a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/log.hpp"
#include "sync/api.hpp"
#include "sync/long_poll/long_poll.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using namespace std::chrono_literals;
using api::ActivityPollResponse;
using api::PollError;

ActivityPollResult ok(std::optional<std::string> last, std::map<std::string, std::string> activity = {}) {
    return ActivityPollResponse{true, std::move(last), std::move(activity)};
}
ActivityPollResult failed() { return tl::unexpected(PollError(api::GeneralError("connection reset"))); }
ActivityPollResult refused() { return tl::unexpected(PollError::auth()); }

// Drives the real loop with a fake poll, rate-limit gate and token refresher, all on a manual
// clock. A test queues answers with push, calls start, advances the clock and reads the recorded
// requests. The runtime has two threads, so the mutex guards sent and script.
class LongPollTest : public SyncDbTest {
protected:
    struct Sent {
        std::optional<std::string> cursor;
        std::string token;
        rt::Clock::Mono at;
    };

    void SetUp() override {
        SyncDbTest::SetUp();
        state->set_db_pool(pool());
        state->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", {}, "u", "e", "r"});
        sapp.state = state;
        sapp.executor = runtime.executor();
        sapp.uniform = std::make_shared<UniformSource>(5);
        auto cfg = std::make_shared<FastPathConfig>();
        // Without a stagger the cohort's loops send their first request as soon as the clock
        // settles, so tests can count requests without advancing time.
        cfg->start_stagger_ms = 0;
        sapp.fast_path = cfg;
        auto d = std::make_shared<LongPollDeps>();
        d->poll = [this](std::string token, std::string, std::optional<std::string> cursor, std::uint64_t,
                         std::string) -> rt::Task<ActivityPollResult> {
            std::optional<ActivityPollResult> next;
            {
                // The lock is confined to this block because the coroutine suspends further down
                // and may resume on another thread, where a std::mutex must not be unlocked.
                std::lock_guard lock(mutex);
                sent.push_back({cursor, token, clock->now()});
                if (!script.empty()) {
                    next = std::move(script.front());
                    script.pop_front();
                }
            }
            if (next) co_return std::move(*next);
            // Held, as the service holds a poll with no activity.
            auto held = clock->sleep_for(100000s);
            // This sleep outlasts any advance made in the tests, so a poll that finds the script
            // empty stays open until it is cancelled.
            co_await std::move(held);
            co_return ok(std::nullopt);
        };
        d->gate = {[this] { return gate_paused.load(); },
                   [this](rt::Clock::Duration cap) -> rt::Task<bool> {
                       gate_caps.push_back(cap);
                       auto waited = clock->sleep_for(cap);
                       co_await std::move(waited);
                       co_return false;
                   }};
        deps = d;
        // The refresher is installed globally, so the previous one is kept and put back in
        // TearDown.
        previous = set_auth_refresher([this](state::AppState&, std::string) -> rt::Task<RefreshOutcome> {
            ++refreshes;
            co_return refresh_answer;
        });
    }
    void TearDown() override {
        // The loops run detached and their callbacks use this fixture. They are cancelled and
        // settled before the refresher is restored and the members go away.
        cancel.cancel();
        state->cadence.cancel_long_poll_cohort();  // a cohort the test started through the cadence
        clock->settle();
        set_auth_refresher(std::move(previous));
        SyncDbTest::TearDown();
    }
    void start(state::LongPollTarget key = state::workspace_key("W1")) {
        rt::spawn_detached(runtime.executor(), run_long_poll_loop(sapp, key, map, cancel, deps), "poll");
        clock->settle();
    }
    std::vector<Sent> requests() {
        std::lock_guard lock(mutex);
        return sent;
    }
    void push(ActivityPollResult r) {
        std::lock_guard lock(mutex);
        script.push_back(std::move(r));
    }

    rt::Runtime runtime{2};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(runtime.executor());
    std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(clock);
    std::shared_ptr<state::ActivityMap> map = std::make_shared<state::ActivityMap>();
    SyncApp sapp;
    std::shared_ptr<const LongPollDeps> deps;
    rt::CancellationToken cancel;
    std::mutex mutex;
    std::vector<Sent> sent;
    std::deque<ActivityPollResult> script;
    std::atomic<bool> gate_paused{false};
    std::vector<rt::Clock::Duration> gate_caps;
    int refreshes = 0;
    RefreshOutcome refresh_answer = RefreshOutcome::Refreshed;
    AuthRefresher previous;
};

TEST_F(LongPollTest, BackoffGrowsWithJitterEachPlusCooldown) {
    for (int i = 0; i < 7; ++i) push(failed());
    start();
    // At most the waits add up to 113 s of bases plus a quarter and seven 2 s cooldowns, about 155
    // s, so 300 s covers all seven failures. The eighth request finds the script empty and is
    // held.
    clock->advance_and_settle(300s);
    const auto r = requests();
    ASSERT_EQ(r.size(), 8u);
    const int bases[] = {1, 2, 5, 15, 30, 30, 30};
    for (int i = 0; i < 7; ++i) {
        // Taking off the fixed 2 s cooldown leaves the jittered backoff, which must lie within a
        // quarter of its base: for the 5 s base, 3.75 to 6.25 s.
        const auto gap = r[i + 1].at - r[i].at - 2s;
        const auto base = std::chrono::milliseconds(bases[i] * 1000);
        EXPECT_GE(gap, base * 3 / 4) << i;
        EXPECT_LE(gap, base * 5 / 4) << i;
    }
    EXPECT_EQ(state->cadence.take_fast_path_fault(), std::string(kLongPollFault));
}

// A refused token triggers a refresh and is not logged as a failed request. Where a backoff
// applies, the gap limits are its base times 0.75 and 1.25 plus the 2 s cooldown, so a 1 s base
// gives 2750 to 3250 ms.
TEST_F(LongPollTest, RefusedTokens) {
    log::Capture capture(log::Level::Debug);
    struct Case {
        const char* name;
        std::vector<ActivityPollResult> answers;
        RefreshOutcome refresh;
        std::vector<std::chrono::milliseconds> gaps_min;  // between consecutive requests
        std::vector<std::chrono::milliseconds> gaps_max;
        int refreshes;
        bool ended;
        std::size_t failed_lines;  // "Long-poll request failed": not for a refused token
    };
    const Case cases[] = {
        {"refreshed: resent at once", {refused(), ok(std::nullopt)}, RefreshOutcome::Refreshed, {0ms, 2000ms}, {0ms, 2000ms}, 1, false, 0},
        // Refused again right after the refresh: counted, backs off (1 s base) and cools down
        // before the next refresh.
        {"refused again after a refresh", {refused(), refused(), refused(), ok(std::nullopt)}, RefreshOutcome::Refreshed,
         {0ms, 2750ms, 0ms}, {0ms, 3250ms, 0ms}, 2, false, 0},
        // Two failures before: the transient refresh failure is the third (5 s base).
        {"transient refresh failure", {failed(), failed(), refused(), ok(std::nullopt)}, RefreshOutcome::Failed,
         {2750ms, 3500ms, 5750ms}, {3250ms, 4500ms, 8250ms}, 1, false, 2},
        {"login over", {refused()}, RefreshOutcome::AuthExpired, {}, {}, 1, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture. The previous loop may still hold a poll, so it is ended and
        // settled first, or it could take answers meant for the next case; the cancelled token is
        // then swapped for a new one so the next loop can run.
        cancel.cancel();
        clock->settle();
        cancel = rt::CancellationToken();
        {
            std::lock_guard lock(mutex);
            sent.clear();
            script.clear();
            for (const auto& a : c.answers) script.push_back(a);
        }
        refreshes = 0;
        refresh_answer = c.refresh;
        capture.clear();
        start();
        clock->advance_and_settle(60s);
        const auto r = requests();
        // A surviving loop sends one request more than the script has answers, and that last one
        // is held. A loop ended by an expired login sends no more.
        ASSERT_EQ(r.size(), c.answers.size() + (c.ended ? 0 : 1));
        for (std::size_t i = 0; i < c.gaps_min.size(); ++i) {
            EXPECT_GE(r[i + 1].at - r[i].at, c.gaps_min[i]) << i;
            EXPECT_LE(r[i + 1].at - r[i].at, c.gaps_max[i]) << i;
        }
        EXPECT_EQ(refreshes, c.refreshes);
        EXPECT_EQ(capture.contains("Auth expired, stopping long-poll"), c.ended);
        const auto messages = capture.messages();
        EXPECT_EQ(static_cast<std::size_t>(std::count(messages.begin(), messages.end(), "Long-poll request failed")), c.failed_lines);
    }
}

TEST_F(LongPollTest, ActivityTimeAndPlacement) {
    folder("workspace", "F1", "W1", "W1", "Docs");
    push(ok("t1"));
    push(ok(std::nullopt, {{"comments:1", "x"}}));
    push(ok("t1", {{"storage:F1", "2026-01-01T00:00:09Z"}}));
    push(ok("t2", {{"storage:unknown", "2026-01-01T00:00:09Z"}}));
    start();  // answers at 0, 2, 4 and 6 s: each is followed by the 2 s cooldown
    clock->advance_and_settle(3s);
    EXPECT_FALSE(state->events_poll_wake->try_wait()) << "no storage key: no wake";
    clock->advance_and_settle(2s);
    EXPECT_TRUE(state->dirty_marks->folder_mark(state::workspace_key("W1"), "F1"));
    EXPECT_TRUE(state->events_poll_wake->try_wait());
    EXPECT_FALSE(state->dirty_marks->parked_signal(state::workspace_key("W1")));
    clock->advance_and_settle(2s);
    EXPECT_TRUE(state->dirty_marks->parked_signal(state::workspace_key("W1"))) << "unplaced activity parks a signal";
    clock->advance_and_settle(2s);
    const auto r = requests();
    ASSERT_EQ(r.size(), 5u);
    // The second answer has no cursor, so t1 is sent again; the fifth request carries t2 from the
    // fourth answer, and the map ends up with the same value.
    const std::optional<std::string> cursors[] = {std::nullopt, "t1", "t1", "t1", "t2"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r[i].cursor, cursors[i]) << i;
    EXPECT_EQ(map->entries.at("W1"), "t2");
}

// Each way out of the loop has its own log line, which tells where the cancellation struck. The
// delays are chosen to fall inside the wait in question: 1 s within the 2 s cooldown, 500 ms below
// the shortest first backoff of 750 ms, 10 s within the 30 s gate cap.
TEST_F(LongPollTest, Endings) {
    log::Capture capture(log::Level::Debug);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        rt::Clock::Duration cancel_after;  // none when negative
        const char* line;
    };
    const Case cases[] = {
        {"logged out", [&] { state->clear_auth_session(); }, -1s, "Not logged in; stopping long-poll"},
        {"cancelled during the request", [] {}, 10s, "Long-poll cancelled"},
        {"cancelled during the cooldown", [&] { push(ok(std::nullopt)); }, 1s, "Long-poll cancelled during cooldown"},
        {"cancelled during the backoff", [&] { push(failed()); }, 500ms, "Long-poll cancelled during error backoff"},
        {"cancelled on the gate", [&] { gate_paused = true; }, 10s, "Long-poll cancelled waiting on the rate-limit gate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cancel.cancel();
        clock->settle();
        cancel = rt::CancellationToken();
        gate_paused = false;
        capture.clear();
        c.arrange();
        start();
        if (c.cancel_after >= 0s) {
            clock->advance_and_settle(c.cancel_after);
            cancel.cancel();
            clock->settle();
        }
        EXPECT_TRUE(capture.contains(c.line)) << c.line;
        // The swap succeeds because the current session is passed as the expected one. After the
        // logged-out case this logs back in, without which the later loops would stop at once.
        state->replace_auth_session_if_unchanged(state->get_auth_session(), state::AuthSession{"tok", {}, "u", "e", "r"});
    }
}

// Polling into a pause would renew it for everything else: the poll waits, cap after cap, until
// the gate opens.
TEST_F(LongPollTest, RateLimitHeldAtTheGateUntilItOpens) {
    gate_paused = true;
    push(ok(std::nullopt));
    start();
    const auto began = clock->now();
    clock->advance_and_settle(90s);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(gate_caps.front(), rt::Clock::Duration(30s));
    gate_paused = false;
    // The flag clears at 90 s, when a fourth 30 s wait has already begun, so the loop looks again
    // at 120 s and polls then.
    clock->advance_and_settle(30s);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].at - began, 120s);
}

TEST_F(LongPollTest, CohortTargetsAndStart) {
    // W2 is added first to show that targets do not follow insertion order. S2 belongs to W1 and
    // gets no target of its own, while S1 stands alone and does.
    workspace("W2", "Two", std::nullopt);
    workspace("W1", "One", std::nullopt);
    share("S1", "External");
    share("S2", "Of a workspace", "r", std::string("W1"));
    auto& c = conn();
    const auto targets = load_long_poll_targets(*state, c);
    const std::vector<state::LongPollTarget> expected{state::workspace_key("W1"), state::workspace_key("W2"), state::share_key("S1")};
    EXPECT_EQ(std::vector<state::LongPollTarget>(targets.begin(), targets.end()), expected);

    log::Capture capture(log::Level::Debug);
    // The token comes from the cadence, so replacing the cohort, or TearDown, can cancel these
    // loops; the fixture's own token does not reach them.
    start_long_poll_cohort(sapp, map, state->cadence.renew_long_poll_cancel_token(), deps);
    clock->settle();
    EXPECT_EQ(state->cadence.get_long_poll_cohort_members(), targets);
    EXPECT_EQ(requests().size(), 3u);
    // Replaced: the old cohort's held polls end, the new one polls every target again.
    {
        auto replaced = replace_long_poll_cohort(sapp, c, "2026-01-01T00:00:00Z", deps);
        rt::block_on(runtime.executor(), std::move(replaced));
    }
    clock->settle();
    EXPECT_EQ(requests().size(), 6u);
    const auto said = capture.messages();
    EXPECT_EQ(std::count(said.begin(), said.end(), "Long-poll cancelled"), 3);
    // This answer is queued to tempt a loop into polling again; nobody takes it, because the held
    // polls already passed the script and outlast the 100 s.
    push(ok(std::nullopt));
    clock->advance_and_settle(100s);
    EXPECT_EQ(requests().size(), 6u) << "held polls stay held";
}

}  // namespace
}  // namespace quilta::sync::testing
