/*
 * Checks how the connectivity monitor picks its next step and how ping results become online and
 * offline changes. The choice is tested as a plain function over a table; the rest runs the
 * monitor as a detached task against the fake service, on a clock the test moves by hand. A test
 * prepares scripts and evidence, calls start(), then waits until the monitor sleeps with an exact
 * time left, which tells it how far the monitor has come before it reads counts or advances again.
 */
#include <gmock/gmock.h>

#include "api_test_support.hpp"
#include "quilta/api/connectivity.hpp"
#include "quilta/api/rate_limit.hpp"

namespace quilta::api::testing {
namespace {

using fake::Script;
using std::chrono::milliseconds;

TEST(ConnectivityMode, FirstRuleThatAppliesDecides) {
    struct Case {
        const char* name;
        ConnectivityInputs in;
        ConnectivityChoice want;
    };
    auto ms = [](int v) { return std::optional<milliseconds>(milliseconds(v)); };
    const std::optional<milliseconds> none;
    // The three times are ages, so a smaller one is newer: success, failure, ping. Online, a
    // success counts for 120 s: 8 s old it leaves 112 s, 120 s old it leads to a probe. Offline
    // the limit is 15 s, so 14,999 ms still assumes online and 15,000 ms probes.
    const Case cases[] = {
        {"rate-limited while online", {true, ms(1000), none, none, true}, {"idle", 15s}},
        {"failure and no success evidence", {true, none, ms(5000), none, false}, {"probe", 15s}},
        {"failure newer than the success", {true, ms(8000), ms(2000), none, false}, {"probe", 15s}},
        {"failure newer than success but older than a ping", {true, ms(8000), ms(2000), ms(1000), false}, {"assume-online", 112s}},
        {"success newer than the failure", {true, ms(1000), ms(9000), none, false}, {"assume-online", 119s}},
        {"old success", {true, ms(120'000), none, none, false}, {"probe", 300s}},
        {"nothing known", {true, none, none, none, false}, {"probe", 300s}},
        {"offline with a fresh success", {false, ms(14'999), ms(1), none, true}, {"assume-online", 15s}},
        {"offline ignores the gate", {false, ms(15'000), none, none, true}, {"probe", 15s}},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_connectivity_mode(c.in), c.want) << c.name;
}

class MonitorTest : public ApiFixture {
protected:
    void SetUp() override { install_with(step); }
    void TearDown() override {
        stop.cancel();
        // The monitor's callback holds `this`, so the fixture waits, up to about 2 s, for the
        // stopping line before its members go.
        for (int i = 0; i < 2000 && !capture.contains("ConnectivityMonitor stopping"); ++i) std::this_thread::sleep_for(1ms);
        ApiFixture::TearDown();
    }
    void start() {
        ConnectivityMonitor m;
        m.listeners = {first, second};
        m.state = state;
        m.on_change = [this](bool online) {
            std::lock_guard lock(mutex);
            changes.push_back(online);
        };
        rt::spawn_detached(ctx->executor(), run_connectivity_monitor(m, stop, {}, ctx), "monitor");
    }
    std::vector<bool> seen_changes() {
        std::lock_guard lock(mutex);
        return changes;
    }
    // A stored permit is taken at once; without one the wait is ended shortly after.
    bool notified(const std::shared_ptr<rt::WakeSignal>& s) {
        rt::CancellationToken give_up;
        std::thread ender([give_up] {
            std::this_thread::sleep_for(20ms);
            give_up.cancel();
        });
        // True if a permit was there, which is then used up, so asking twice tells one
        // notification from two.
        bool got = run(s->wait(give_up));
        ender.join();
        return got;
    }

    std::shared_ptr<StepClock> step = std::make_shared<StepClock>();
    std::shared_ptr<ConnectivityState> state = std::make_shared<ConnectivityState>();
    std::shared_ptr<rt::WakeSignal> first = std::make_shared<rt::WakeSignal>();
    std::shared_ptr<rt::WakeSignal> second = std::make_shared<rt::WakeSignal>();
    rt::CancellationToken stop;
    std::mutex mutex;
    std::vector<bool> changes;
};

// The first ping needs no advance, so the third failure comes after two. The 15 s interval shows
// only after the fourth ping, when the choice is first made offline.
TEST_F(MonitorTest, ThreeFailedPingsGoOfflineOnceAndTwoGoodOnesComeBack) {
    fake->script("current/ping/", Script::status(503).repeat(-1));
    start();
    ASSERT_TRUE(step->wait_sleeping(300s)) << "no evidence: probe, then every 5 minutes";
    EXPECT_EQ(fake->count("current/ping/"), 1u);
    step->advance(300s);
    ASSERT_TRUE(step->wait_sleeping(300s));
    EXPECT_TRUE(state->online.load());
    step->advance(300s);
    ASSERT_TRUE(step->wait_sleeping(300s)) << "the next check was chosen while online";
    EXPECT_FALSE(state->online.load());
    step->advance(300s);
    ASSERT_TRUE(step->wait_sleeping(15s)) << "offline: a check every 15 s";
    EXPECT_EQ(fake->count("current/ping/"), 4u);
    EXPECT_EQ(seen_changes(), std::vector<bool>{false}) << "a fourth failure changes nothing more";
    EXPECT_EQ(events(capture, "Connectivity lost (3 consecutive failures)").size(), 1u);
    EXPECT_FALSE(notified(first)) << "listeners are not woken on loss";

    fake->clear_scripts();
    step->advance(15s);
    ASSERT_TRUE(step->wait_sleeping(15s));
    EXPECT_FALSE(state->online.load()) << "one success is not enough";
    step->advance(15s);
    // This sleep was chosen while still offline, so it is 15 s though the state is online again.
    ASSERT_TRUE(step->wait_sleeping(15s));
    EXPECT_TRUE(state->online.load());
    EXPECT_EQ(seen_changes(), (std::vector<bool>{false, true}));
    auto restored = events(capture, "Connectivity restored (2 consecutive successes)");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].fields["consecutive_successes"], 2);
    EXPECT_TRUE(notified(first));
    EXPECT_TRUE(notified(second));
    EXPECT_FALSE(notified(first)) << "one notification each";

    // The mode line is written only when the mode text changes.
    auto modes = events(capture, "Connectivity monitor mode changed");
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].fields["mode"], "probe");
    // The interval later fell to 15 s under the same mode text, so the one line still shows the
    // first.
    EXPECT_EQ(modes[0].fields["next_check_secs"], 300);
}

TEST_F(MonitorTest, FreshAnswersCostNothingAndAFailedRequestWakesAPing) {
    step->advance(1s);
    ctx->last_api_success_ms.store(ctx->monotonic_millis());
    // Makes the success 20 s old at the start, which leaves 100 of its 120 s.
    step->advance(20s);
    start();
    ASSERT_TRUE(step->wait_sleeping(100s)) << "assume online until the answer is 120 s old";
    EXPECT_EQ(fake->count("current/ping/"), 0u);

    step->advance(1s);
    ctx->last_api_failure_ms.store(ctx->monotonic_millis());
    // 99 s of the sleep are left and the clock stands still, so this signal is what wakes the
    // monitor.
    ctx->api_failure_signal.notify();
    ASSERT_TRUE(step->wait_sleeping(15s)) << "the failure is newer than every success: probe";
    EXPECT_EQ(fake->count("current/ping/"), 1u);
    EXPECT_TRUE(state->online.load());
    EXPECT_TRUE(seen_changes().empty());
}

TEST_F(MonitorTest, PingThatOutlivesItsTimeOutIsAFailedCheck) {
    fake->script("current/ping/", Script::fault_of(fake::Fault::Hold).repeat(-1));
    // Raised above the ping's own 10 s limit, so that limit is what expires. It must come before
    // start(), which passes the context on.
    install_with(step, [](ApiConfig& c) { c.client.request_timeout = 30s; });
    start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(step->wait_sleeping(10s)) << "the ping waits at most 10 s";
        step->advance(10s);
        ASSERT_TRUE(step->wait_sleeping(300s));
        step->advance(300s);
    }
    // The last advance began a fourth ping, held too; with the clock still, it adds no fourth
    // time-out.
    fake->release_held(true);
    EXPECT_EQ(events(capture, "Ping timed out with no response").size(), 3u);
    EXPECT_FALSE(state->online.load());
    EXPECT_EQ(seen_changes(), std::vector<bool>{false});
}

TEST_F(MonitorTest, StaysIdleWhileRateLimited) {
    // Recorded before the start, so the monitor's first choice already finds the gate closed.
    handle_rate_limited_response(*ctx, 429, {});
    start();
    ASSERT_TRUE(step->wait_sleeping(15s));
    EXPECT_EQ(fake->count("current/ping/"), 0u);
    EXPECT_EQ(events(capture, "Connectivity monitor mode changed").at(0).fields["mode"], "idle");
}

}  // namespace
}  // namespace quilta::api::testing
