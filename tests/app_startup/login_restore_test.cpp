/*
 * Checks how a stored login becomes a session at start-up, and how the timer job later keeps that
 * session's token fresh. The LoginRestoreTest cases run the restore against a fake account
 * service, with StoredLogin standing in for the credential store and a step clock deciding what
 * has expired. The TokenRefreshJob cases use JobHarness instead, where scripted refresh outcomes
 * and a manual clock drive the job on the test's own thread. Both groups read their results from
 * the AppState and the captured log, so a test that runs several scenarios has to reset these in
 * between.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/login_restore.hpp"
#include "quilta/api/request.hpp"
#include "state/app_state.hpp"
#include "tests/app_startup/fake_shell.hpp"
#include "tests/endpoints/account_fixture.hpp"

namespace quilta::app::testing {
namespace {

using namespace std::chrono_literals;
using authorization::StoredAuth;
using fake::Fault;
using fake::Script;

// The stored login in memory; the refresh goes to the fake service.
struct StoredLogin {
    // Empty means that nothing is stored, which loads successfully as nullopt. That is a different
    // result from load_error.
    std::optional<StoredAuth> stored;
    std::optional<std::string> load_error;
    std::optional<std::string> persist_error;
    std::vector<StoredAuth> persisted;
    int cleared = 0;

    // The lambdas capture this object, so the returned services must not outlive it. Assigning
    // login = {} between scenarios is fine, because the object stays at its address.
    LoginServices services() {
        LoginServices s;
        s.load_stored_auth = [this]() -> Result<std::optional<StoredAuth>> {
            if (load_error) return fail(*load_error);
            return stored;
        };
        // Counts the call as well as emptying the store, so a test can tell a deliberate clear
        // from a store that was empty all along.
        s.clear_stored_auth = [this]() -> VoidResult {
            ++cleared;
            stored.reset();
            return {};
        };
        // Successful writes go to persisted and leave stored as it was, so a test can compare what
        // was loaded with what was written.
        s.persist_auth = [this](const StoredAuth& a) -> VoidResult {
            if (persist_error) return fail(*persist_error);
            persisted.push_back(a);
            return {};
        };
        // Goes through the real API client, so the tests can inspect the request that reaches the
        // fake service.
        s.oauth_refresh_token = [](std::string token) { return api::oauth_refresh_token(std::move(token)); };
        s.transition_to_logged_in = install_auth_session;
        return s;
    }
};

class LoginRestoreTest : public api::testing::AccountFixture {
protected:
    // The app and its state share one step clock, so stored expiry times, sleeps and timers all
    // follow the time the test sets.
    void SetUp() override {
        AccountFixture::SetUp();
        app.shell = &shell;
        app.executor = rt::Runtime::global().executor();
        app.clock = step_clock;
        app.state = std::make_shared<state::AppState>(step_clock);
    }
    // Timers are cancelled first, while the base fixture they may still use is up.
    void TearDown() override {
        app.state->cancel_all_timers();
        AccountFixture::TearDown();
    }
    // The expiry is relative to the step clock's wall time: 301s lies ahead, 0s is this very
    // moment and -60s is a minute ago. An empty refresh string makes a login that cannot be
    // refreshed.
    StoredAuth record(std::chrono::seconds expires_in, std::string refresh = "refresh-0") {
        return {"access-0", UtcTime::from(step_clock->wall_now() + expires_in), "u1", "ada@example.com", std::move(refresh)};
    }
    bool restore() { return restore_login_at_startup(app, login.services()); }
    std::size_t refresh_requests() { return fake->count("v1.0/oauth/token"); }

    std::shared_ptr<api::testing::StepClock> step_clock = std::make_shared<api::testing::StepClock>();
    FakeShell shell;
    Application app;
    StoredLogin login;
};

TEST_F(LoginRestoreTest, UsableTokenRestoresWithoutARequest) {
    // The margin is 300 s, so a token with 301 s left is the shortest-lived one here that still
    // counts as usable. ExpiredTokenOutcomes covers the other side with exactly 300 s.
    login.stored = record(301s);
    EXPECT_TRUE(restore());
    EXPECT_EQ(refresh_requests(), 0u);
    auto session = app.state->get_auth_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->access_token, "access-0");
    EXPECT_EQ(session->user_id, "u1");
    // A restored session also needs its refresh timer, or the token would run out unattended.
    EXPECT_TRUE(app.state->has_timer(base::TimerKind::custom("token_refresh")));
    auto restored = events(capture, "Restored auth session");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].fields["user_email"], "ada@example.com");
}

TEST_F(LoginRestoreTest, NothingStoredOrUnreadableMeansLoggedOut) {
    EXPECT_FALSE(restore());
    EXPECT_TRUE(capture.contains("No stored auth found"));
    // From here on the load itself fails, rather than finding nothing.
    login.load_error = "Failed to read auth.json: denied";
    EXPECT_FALSE(restore());
    auto failed = events(capture, "Failed to load stored auth");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields["error"], "Failed to read auth.json: denied");
    // Neither outcome may clear the store: a login that could not be read this time may be
    // readable at the next start.
    EXPECT_EQ(login.cleared, 0);
    EXPECT_FALSE(app.state->get_auth_session());
}

TEST_F(LoginRestoreTest, ExpiredTokenOutcomes) {
    // Of the failures, just a rejected refresh token logs the user out and clears the store. A
    // server error or a broken connection says nothing about the token, so the old access-0 is
    // installed and the user stays logged in.
    struct Case {
        std::string name;
        std::function<void(fake::FakeService&, fake::AccountEndpoints&)> arrange;
        bool logged_in;
        std::string access_after;  // installed access token
        bool cleared;
        std::string warning;       // empty: none expected
    };
    const Case cases[] = {
        {"success", [](auto&, auto&) {}, true, "access-1", false, ""},
        {"rejected", [](auto&, auto& a) { a.revoked_refresh.insert("refresh-0"); }, false, "", true,
         "Refresh token rejected on startup, clearing auth"},
        {"server error", [](auto& f, auto&) { f.script("v1.0/oauth/token", Script::status(500, R"({"result":false,"error":{"code":1,"text":"busy"}})").repeat(-1)); },
         true, "access-0", false, "Token refresh hit a transient error on startup; restoring session optimistically"},
        {"transport", [](auto& f, auto&) { f.script("v1.0/oauth/token", Script::fault_of(Fault::ResetBeforeHead).repeat(-1)); },
         true, "access-0", false, "Token refresh failed on startup; restoring session optimistically"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so whatever an earlier case left behind is reset before the
        // next. Without this the timer started by "success" would still be there when "rejected"
        // expects none, and its session would hide the logout.
        fake->clear_scripts();
        account->revoked_refresh.clear();
        // Runs after the resets above, which would otherwise wipe the case's own script or revoked
        // token.
        c.arrange(*fake, *account);
        app.state->clear_auth_session();
        app.state->cancel_all_timers();
        login = {};
        login.stored = record(300s);  // expiring exactly at the margin counts as expired
        capture.clear();
        fake->clear_requests();

        EXPECT_EQ(restore(), c.logged_in);
        // The client may send the request more than once when it fails, so the count is a lower
        // bound and the form check below looks at the first request.
        EXPECT_GE(refresh_requests(), 1u);
        auto sent = fake->requests_to("v1.0/oauth/token");
        ASSERT_FALSE(sent.empty());
        auto form = sent[0].form();
        ASSERT_EQ(form.count("refresh_token"), 1u);
        EXPECT_EQ(form.find("refresh_token")->second, "refresh-0");
        auto session = app.state->get_auth_session();
        EXPECT_EQ(session.has_value(), c.logged_in);
        if (session) { EXPECT_EQ(session->access_token, c.access_after); }
        // The timer must exist exactly when a session does.
        EXPECT_EQ(app.state->has_timer(base::TimerKind::custom("token_refresh")), c.logged_in);
        EXPECT_EQ(login.cleared, c.cleared ? 1 : 0);
        if (!c.warning.empty()) { EXPECT_EQ(events(capture, c.warning).size(), 1u); }
        auto attempt = events(capture, "Stored access token has expired, attempting refresh on startup");
        ASSERT_EQ(attempt.size(), 1u);
        // The log identifies the token by its fingerprint, which lets a reader match lines without
        // seeing the token.
        EXPECT_EQ(attempt[0].fields["sent_refresh_fp"], api::token_fingerprint("refresh-0"));
        // Looks for the raw token followed by a closing quote, as it would stand at the end of a
        // logged string value.
        for (const auto& line : capture.lines()) EXPECT_EQ(line.find("refresh-0\""), std::string::npos) << line;
    }
}

TEST_F(LoginRestoreTest, SuccessfulRefreshIsPersistedAndLogged) {
    // Already a minute past its expiry, so the restore has to refresh before it can install
    // anything.
    login.stored = record(-60s);
    ASSERT_TRUE(restore());
    ASSERT_EQ(login.persisted.size(), 1u);
    // Both new tokens must be written. The service has replaced refresh-0 by refresh-1, and
    // keeping the old one on disk would leave the next start with an outdated token.
    EXPECT_EQ(login.persisted[0].auth_token, "access-1");
    EXPECT_EQ(login.persisted[0].refresh_token, "refresh-1");
    // The refresh supplies new tokens, while the user's identity has to carry over from the stored
    // record.
    EXPECT_EQ(login.persisted[0].user_email, "ada@example.com");
    auto refreshed = events(capture, "Refreshed expired auth on startup");
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0].fields["rotated"], true);
    EXPECT_EQ(refreshed[0].fields["new_access_fp"], api::token_fingerprint("access-1"));
    EXPECT_EQ(refreshed[0].fields["expires_at"], format_utc_display(login.persisted[0].expires_at));

    // The same refresh token back is no rotation; a failed write still installs the new token.
    account->issued_refresh = "refresh-0";
    // The first half already installed access-1, so the session is removed to make the check below
    // prove that the second restore installed it.
    app.state->clear_auth_session();
    login = {};
    login.stored = record(0s);
    // The refresh succeeds and the write after it fails, so the new token exists in memory alone.
    login.persist_error = "Keyring set error";
    capture.clear();
    ASSERT_TRUE(restore());
    EXPECT_EQ(app.state->get_auth_session()->access_token, "access-1");
    EXPECT_EQ(events(capture, "Failed to persist refreshed auth on startup").size(), 1u);
    EXPECT_EQ(events(capture, "Refreshed expired auth on startup")[0].fields["rotated"], false);
}

// With no refresh token there is nothing to send, so the expired login is cleared without a
// request and the user has to log in again.
TEST_F(LoginRestoreTest, ExpiredWithoutRefreshTokenIsCleared) {
    login.stored = record(-1s, "");
    EXPECT_FALSE(restore());
    EXPECT_EQ(login.cleared, 1);
    EXPECT_EQ(refresh_requests(), 0u);
    EXPECT_TRUE(capture.contains("Stored auth has expired and no refresh token is available, clearing"));
}

TEST_F(LoginRestoreTest, StalledRefreshGivesUpAfterFifteenSeconds) {
    // The client's own limit is raised to 60 s so that the restore's 15 s limit is the one that
    // ends the wait.
    install([](api::ApiConfig& c) { c.client.request_timeout = 60s; });
    fake->script("v1.0/oauth/token", Script::fault_of(Fault::Hold));
    login.stored = record(-10s);
    std::optional<bool> result;
    // restore() blocks until it has an answer, so it runs on its own thread while this one moves
    // the clock.
    std::thread setup([&] { result = restore(); });
    // The refresh is held at the service; 15 s pass on the clock before the 16th.
    ASSERT_TRUE(step_clock->wait_sleeping(15s));
    // Comes after wait_sleeping has seen the 15 s sleep begin. Advancing earlier would move the
    // time before the deadline was set, and the sleep would then still have its full 15 s to go.
    step_clock->advance(15s);
    // The join also makes the thread's write to result visible to the checks below.
    setup.join();
    // The request was still held when the join returned, which shows that the restore gave up on
    // it instead of waiting for its end.
    fake->release_held(true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    // A timeout is treated like a transport error: the old token is installed and the login is
    // kept.
    EXPECT_EQ(app.state->get_auth_session()->access_token, "access-0");
    auto timed_out = events(capture, "Token refresh timed out on startup; restoring session optimistically");
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].fields["timeout_secs"], 15);
}

TEST_F(LoginRestoreTest, StartingTheTimerTwiceKeepsOne) {
    auto services = login.services();
    start_token_refresh_timer(app, services);
    // The second start is refused with a log line, and the timer from the first stays registered.
    start_token_refresh_timer(app, services);
    EXPECT_TRUE(app.state->has_timer(base::TimerKind::custom("token_refresh")));
    auto refused = events(capture, "Failed to start token refresh timer");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].fields["error"], "Timer Custom(\"token_refresh\") is already running");
}

// The job on a manual clock over an io_context the test runs, with scripted coordinator outcomes.
struct JobHarness {
    // Nothing runs on this context until poll() is called, so each step of the job happens at a
    // point the test chooses. It is declared first because the clock below takes its executor.
    boost::asio::io_context io;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(io.get_executor());
    FakeShell shell;
    Application app;
    std::vector<RefreshOutcome> outcomes;
    std::vector<std::string> tokens_sent;
    LoginServices services;
    log::Capture capture{log::Level::Debug};

    JobHarness() {
        app = {&shell, std::make_shared<state::AppState>(clock), io.get_executor(), clock};
        // Stands in for the refresh coordinator and records the token of each attempt. As a
        // coroutine the lambda reaches this through its closure object, which has to live until
        // the task has ended.
        services.refresh_auth_single_flight = [this](const Application&, std::string token) -> rt::Task<RefreshOutcome> {
            tokens_sent.push_back(token);
            // Once the script has run out, or if there was none, the answer is Transient. A test
            // of repeated failures therefore needs no outcomes.
            auto next = outcomes.empty() ? RefreshOutcome::Transient : outcomes.front();
            if (!outcomes.empty()) outcomes.erase(outcomes.begin());
            co_return next;
        };
    }
    void session_expiring_in(std::chrono::seconds left) {
        // The install below expects to find no session (nullopt), so an earlier one has to be
        // removed first or it would not be replaced.
        app.state->clear_auth_session();
        app.state->replace_auth_session_if_unchanged(std::nullopt,
                                                     state::AuthSession{"tok-a", clock->wall_now() + left, "u", "e", "r"});
    }
    void poll() {
        // An io_context that has run out of work counts as stopped, and poll() would return at
        // once without restart().
        io.restart();
        io.poll();
    }
    void run_job() {
        // Drives the job until it either ends or sleeps on the manual clock. In the second case
        // the test advances the clock and calls poll() to go on.
        rt::spawn_detached(io.get_executor(), token_refresh_job(app, services), "job");
        poll();
    }
};

TEST(TokenRefreshJob, ActsOnlyWithinTheMargin) {
    JobHarness h;
    // The job's margin is 600 s. With 601 s left it must neither log nor send, and with 600 s left
    // it refreshes.
    h.session_expiring_in(601s);
    h.run_job();
    EXPECT_TRUE(h.capture.lines().empty());
    EXPECT_TRUE(h.tokens_sent.empty());

    h.session_expiring_in(600s);
    h.outcomes = {RefreshOutcome::Refreshed};
    h.run_job();
    EXPECT_EQ(h.capture.messages(),
              (std::vector<std::string>{"Token expiring soon, attempting refresh via coordinator", "Timer-triggered token refresh succeeded"}));
    EXPECT_EQ(h.tokens_sent, std::vector<std::string>{"tok-a"});
}

TEST(TokenRefreshJob, FiveTransientFailuresWarnThenTellTheFrontEndOnce) {
    JobHarness h;
    h.session_expiring_in(10s);
    h.run_job();
    // Five attempts have four pauses of 30 s between them. Each round finds the job asleep, wakes
    // it and lets it make the next attempt; after the fifth it ends without another sleep.
    for (int pause = 0; pause < 4; ++pause) {
        EXPECT_EQ(h.clock->sleepers(), 1u);
        h.clock->advance(30s);
        h.poll();
    }
    EXPECT_EQ(h.clock->sleepers(), 0u);
    EXPECT_EQ(h.tokens_sent.size(), 5u);
    auto warnings = events(h.capture, "Timer-triggered token refresh failed (transient error)");
    ASSERT_EQ(warnings.size(), 5u);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].fields["attempt"], i + 1);
        EXPECT_EQ(warnings[i].fields["max"], 5);
    }
    EXPECT_EQ(events(h.capture, "Token refresh retries exhausted, will try again next timer tick").size(), 1u);
    // One event with a null payload for the whole run, not one for each failed attempt.
    EXPECT_EQ(h.shell.payloads("token-refresh-failing"), std::vector<nlohmann::json>{nullptr});

    // The next run counts from 1 again; a logout during a pause ends it silently.
    h.capture.clear();
    h.run_job();
    EXPECT_EQ(events(h.capture, "Timer-triggered token refresh failed (transient error)")[0].fields["attempt"], 1);
    // The job is asleep after its first failure here. On waking it finds no session and stops, so
    // the total stays at 5 + 1 = 6 tokens and no second event is emitted.
    h.app.state->clear_auth_session();
    h.clock->advance(30s);
    h.poll();
    EXPECT_EQ(h.tokens_sent.size(), 6u);
    EXPECT_EQ(h.shell.payloads("token-refresh-failing").size(), 1u);
}

TEST(TokenRefreshJob, RejectedRemovesItsTimer) {
    JobHarness h;
    h.session_expiring_in(0s);
    // The job is run directly, without start_token_refresh_timer, so the entry it should remove
    // has to be put in by hand.
    h.app.state->timers().insert_timer(base::TimerKind::custom("token_refresh"));
    // The rejection comes on the second attempt, after one pause, and must end the retries there.
    h.outcomes = {RefreshOutcome::Transient, RefreshOutcome::Rejected};
    h.run_job();
    h.clock->advance(30s);
    h.poll();
    EXPECT_FALSE(h.app.state->has_timer(base::TimerKind::custom("token_refresh")));
    EXPECT_TRUE(h.capture.contains("Refresh token rejected, stopping refresh timer"));
    // A rejection stops the timer but is not reported through the event for failing refreshes.
    EXPECT_TRUE(h.shell.events().empty());

    // The session is still installed and within the margin, so a further direct run asks the
    // coordinator again.
    h.outcomes = {RefreshOutcome::AlreadyRefreshed};
    h.capture.clear();
    h.run_job();
    EXPECT_TRUE(h.capture.contains("Token was already refreshed by another task"));
}

}  // namespace
}  // namespace quilta::app::testing
