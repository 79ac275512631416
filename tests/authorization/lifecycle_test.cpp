/*
 * Exercises how a session begins, renews its tokens and ends, against the fake service, a clock
 * moved by hand and a credential store in memory. Most tests start from log_in_directly, which
 * installs access token "a0" and refresh token "r0", and then call the refresh or the logout and
 * compare state, stored login, timers and sent requests. Tests about overlapping work hold the
 * token request inside the fake service, wait until it is there, act, and then release it, so the
 * order is fixed by the test and not by sleeping. Error classification is checked at the end as a
 * plain table without a session.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "db/database.hpp"
#include "db/helpers/settings.hpp"
#include "json/time.hpp"
#include "quilta/api/error.hpp"
#include "state/dirty_marks.hpp"
#include "tests/authorization/session_fixture.hpp"

namespace quilta::authorization::testing {
namespace {

using fake::Fault;
using fake::Script;
using base::TimerKind;

// Timers that have to be present exactly when a session is; the interleaving test compares each of
// them with the login state.
const std::vector<TimerKind> kLoginTimers{TimerKind::CreditUsage, TimerKind::HeartbeatTimer, TimerKind::FileHistoryCleanup};

class LifecycleTest : public SessionFixture {
protected:
    // Runs `n` refreshes at once; returns their outcomes once all ended.
    std::vector<RefreshOutcome> refresh_many(int n, const std::string& token) {
        std::vector<std::future<RefreshOutcome>> running;
        for (int i = 0; i < n; ++i) running.push_back(start(refresh_auth_single_flight(session, token)));
        std::vector<RefreshOutcome> out;
        for (auto& f : running) out.push_back(f.get());
        return out;
    }
    // The user id is used as a folder name here, which is why a login must refuse ids that are
    // empty, dots or contain a separator.
    fs::path db_path() { return dir / "data" / "vfs" / "user-1" / "sync_v1.db"; }
};

TEST_F(LifecycleTest, UnsafeUserIdsFailTheLoginAndTouchNothing) {
    // As folder names these would mean the parent folder itself, a folder above it, or a nested
    // path, instead of one folder per user.
    for (std::string id : {"", ".", "..", "../evil", "a/b"}) {
        SCOPED_TRACE(id);
        auto done = log_in_directly(session, "a0", "r0", id);
        ASSERT_FALSE(done);
        EXPECT_FALSE(done.error().message.empty());
        EXPECT_FALSE(session->app_state().get_auth_session());
        EXPECT_FALSE(session->app_state().has_timer(TimerKind::CreditUsage));
    }
    // Not even the common parent folder exists, so the id is refused before anything is created on
    // disk.
    EXPECT_FALSE(fs::exists(dir / "data" / "vfs"));
    EXPECT_FALSE(fs::exists(dir / "evil"));
}

TEST_F(LifecycleTest, FailedTransitionUndoesWhatItStarted) {
    // A heartbeat timer left by someone else makes the fourth start fail.
    auto foreign = session->app_state().try_insert_timer(TimerKind::HeartbeatTimer);
    ASSERT_TRUE(foreign);
    auto done = log_in_directly(session);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Timer HeartbeatTimer is already running");
    auto& state = session->app_state();
    EXPECT_FALSE(state.get_auth_session());
    EXPECT_FALSE(state.get_db_connection());
    // The undo covers only what this login started. The credit timer is gone again, while the
    // heartbeat timer, which belongs to someone else, is still registered and its token is not
    // cancelled.
    EXPECT_FALSE(state.has_timer(TimerKind::CreditUsage));
    EXPECT_TRUE(state.has_timer(TimerKind::HeartbeatTimer));
    EXPECT_FALSE(foreign->is_cancelled());

    state.cancel_timer(TimerKind::HeartbeatTimer);
    // With the obstacle gone the same session logs in normally, so the failed attempt left nothing
    // behind that blocks a retry. A second login on top of it is refused.
    ASSERT_TRUE(log_in_directly(session));
    EXPECT_EQ(log_in_directly(session).error().message, "Already logged in.");
}

TEST_F(LifecycleTest, TransitionAndLogoutNeverInterleave) {
    auto& state = session->app_state();
    // Either task may win in a round, so the test repeats the race and accepts both results, but
    // no mixture of them.
    for (int round = 0; round < 15; ++round) {
        auto login = start(transition_to_logged_in(session, LoginTokens{"a0", {}, "user-1", "e", "r0"}));
        auto logout = start(perform_logout(session));
        // The outcome is not checked, because the state afterwards is what counts: a login that
        // ran first has been ended by the logout, and one that ran second is still in place.
        login.get();
        ASSERT_TRUE(logout.get());
        // The session decides what the rest must look like: timers and database are all there with
        // it or all absent without it.
        const bool in = state.get_auth_session().has_value();
        for (const auto& kind : kLoginTimers) EXPECT_EQ(state.has_timer(kind), in) << round;
        EXPECT_EQ(state.get_db_connection().has_value(), in);
        // Brings both possible results back to logged out, so each round starts alike.
        ASSERT_TRUE(run(perform_logout(session)));
    }
    EXPECT_TRUE(log_in_directly(session));
}

TEST_F(LifecycleTest, ConcurrentRefreshesSendOneRequest) {
    ASSERT_TRUE(log_in_directly(session));
    fake->script("v1.0/oauth/token", Script::fault_of(Fault::Hold));
    std::vector<std::future<RefreshOutcome>> running;
    for (int i = 0; i < 10; ++i) running.push_back(start(refresh_auth_single_flight(session, "a0")));
    // Ensures that the one request is in flight before it is answered. The other nine callers then
    // either wait for it or find "a0" already replaced, and both count as AlreadyRefreshed.
    ASSERT_TRUE(wait_until([&] { return fake->held() == 1; }));
    fake->release_held();
    std::map<RefreshOutcome, int> outcomes;
    for (auto& f : running) ++outcomes[f.get()];
    EXPECT_EQ(outcomes, (std::map<RefreshOutcome, int>{{RefreshOutcome::Refreshed, 1}, {RefreshOutcome::AlreadyRefreshed, 9}}));
    EXPECT_EQ(fake->count("v1.0/oauth/token"), 1u);
    // The request carries the old refresh token, and its answer replaces both tokens: the new
    // access token shows in memory and the new refresh token in the store.
    EXPECT_EQ(fake->requests_to("v1.0/oauth/token")[0].form().find("refresh_token")->second, "r0");
    EXPECT_EQ(session->app_state().get_auth_session()->access_token, "access-1");
    EXPECT_EQ(stored()->refresh_token, "refresh-1");
}

TEST_F(LifecycleTest, CallerThatStopsWaitingLeavesTheRefreshRunning) {
    ASSERT_TRUE(log_in_directly(session));
    fake->script("v1.0/oauth/token", Script::fault_of(Fault::Hold));
    rt::CancellationToken give_up;
    // The race lets the caller give up its wait. The refresh itself has to be independent of that
    // caller, or cancelling here would abort a request that others rely on.
    auto impatient = start(rt::race(give_up, refresh_auth_single_flight(session, "a0")));
    ASSERT_TRUE(wait_until([&] { return fake->held() == 1; }));
    give_up.cancel();
    EXPECT_FALSE(impatient.get());
    // Still asks with "a0" after the first caller has left. It gets the result of the request
    // already held, so the count stays at one.
    auto patient = start(refresh_auth_single_flight(session, "a0"));
    fake->release_held();
    EXPECT_EQ(patient.get(), RefreshOutcome::AlreadyRefreshed);
    EXPECT_EQ(fake->count("v1.0/oauth/token"), 1u);
    EXPECT_EQ(session->app_state().get_auth_session()->access_token, "access-1");
}

TEST_F(LifecycleTest, AnsweredFromMemoryWithoutARequest) {
    struct Case {
        const char* name;
        std::function<void(state::AppState&)> arrange;
        std::string token;
        RefreshOutcome outcome;
    };
    // Each row arranges one reason to answer without the network and pairs it with the access
    // token the caller claims to have used.
    const std::vector<Case> cases{
        {"logged out", [](state::AppState& s) { s.clear_auth_session(); }, "a0", RefreshOutcome::Rejected},
        {"superseded token", [](state::AppState&) {}, "older", RefreshOutcome::AlreadyRefreshed},
        {"no refresh token",
         [](state::AppState& s) {
             auto cur = *s.get_auth_session();
             // The replacement happens only if the session still equals the copy passed first, so
             // the unmodified copy has to be kept beside the changed one.
             auto next = cur;
             next.refresh_token.clear();
             s.replace_auth_session_if_unchanged(cur, next);
         },
         "a0", RefreshOutcome::AuthExpired},
        {"known refused", [](state::AppState& s) { s.with_refresh_memory([](state::RefreshMemory& m) { m.revoked_refresh_token = "r0"; }); },
         "a0", RefreshOutcome::AuthExpired},
        {"failed moments ago",
         [this](state::AppState& s) {
             s.with_refresh_memory([&](state::RefreshMemory& m) { m.last_transient_failure = std::make_pair("r0", state_clock->now()); });
         },
         "a0", RefreshOutcome::Transient},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session per row, so refresh memory set by one row cannot decide the next.
        session = make_session();
        ASSERT_TRUE(log_in_directly(session));
        c.arrange(session->app_state());
        EXPECT_EQ(run(refresh_auth_single_flight(session, c.token)), c.outcome);
        // The fake service is shared by all rows, so a zero here also covers the rows before.
        EXPECT_EQ(fake->count("v1.0/oauth/token"), 0u);
        // TearDown cancels timers only for the session held last, so each row has to stop its own
        // before the next replaces it.
        session->app_state().cancel_all_timers();
    }
}

TEST_F(LifecycleTest, RefusedRefreshTokenEndsTheLoginOnce) {
    ASSERT_TRUE(log_in_directly(session));
    {
        std::lock_guard lock(account->mutex);
        account->revoked_refresh.insert("r0");
    }
    EXPECT_EQ(run(refresh_auth_single_flight(session, "a0")), RefreshOutcome::AuthExpired);
    // The refresh can return before the logout it sets off is complete, so wait for the logout's
    // last log line before looking at state and store.
    ASSERT_TRUE(await_event("Logout completed successfully"));
    EXPECT_EQ(recorder->count("auth-expired"), 1u);
    EXPECT_FALSE(session->app_state().get_auth_session());
    EXPECT_FALSE(stored());
    // No session is left, so a late caller is rejected without a second request and without a
    // second "auth-expired" event.
    EXPECT_EQ(run(refresh_auth_single_flight(session, "a0")), RefreshOutcome::Rejected);
    EXPECT_EQ(fake->count("v1.0/oauth/token"), 1u);
    EXPECT_EQ(recorder->count("auth-expired"), 1u);
}

TEST_F(LifecycleTest, TransientFailureBlocksThatTokenForFiveSeconds) {
    ASSERT_TRUE(log_in_directly(session));
    fake->script("v1.0/oauth/token", Script::status(503, R"({"result":false,"error":{"code":1,"text":"busy"}})").repeat(-1));
    EXPECT_EQ(run(refresh_auth_single_flight(session, "a0")), RefreshOutcome::Failed);
    // The busy answer is repeated, and one refresh may try more than once, so the test notes the
    // number of requests instead of assuming one.
    const auto sent = fake->count("v1.0/oauth/token");
    ASSERT_GE(sent, 1u);
    state_clock->advance(4s);
    EXPECT_EQ(run(refresh_auth_single_flight(session, "a0")), RefreshOutcome::Failed);
    // Four seconds after the failure the same refresh token is still held back, so no request is
    // added.
    EXPECT_EQ(fake->count("v1.0/oauth/token"), sent);
    // Now 4 s + 1 s = 5 s have passed, which ends the block: the limit itself already counts as
    // over. The service answers normally again, so exactly one more request is enough.
    state_clock->advance(1s);
    fake->clear_scripts();
    EXPECT_EQ(run(refresh_auth_single_flight(session, "a0")), RefreshOutcome::Refreshed);
    EXPECT_EQ(fake->count("v1.0/oauth/token"), sent + 1);
}

TEST_F(LifecycleTest, RefreshRacingALogoutLeavesNothingStored) {
    ASSERT_TRUE(log_in_directly(session));
    // Puts a login into the store first, so that finding none at the end means it was removed and
    // not written back by the refresh.
    ASSERT_TRUE(persist_auth(session->storage(), StoredAuth{"a0", {}, "user-1", "user@example.com", "r0"}));
    fake->script("v1.0/oauth/token", Script::fault_of(Fault::Hold));
    auto refresh = start(refresh_auth_single_flight(session, "a0"));
    ASSERT_TRUE(wait_until([&] { return fake->held() == 1; }));
    auto logout = start(perform_logout(session));
    // Both revokes of the logout have to reach the service before the refresh is answered. This
    // makes the new tokens arrive after the logout has already dealt with the old ones.
    ASSERT_TRUE(wait_until([&] { return fake->count("v1.0/oauth/revoke") == 2; }));
    fake->release_held();
    refresh.get();
    ASSERT_TRUE(logout.get());
    EXPECT_FALSE(session->app_state().get_auth_session());
    EXPECT_FALSE(stored());
    // The tokens the refresh got are revoked as well as the ones the logout found, refresh tokens
    // with their access tokens: a service may revoke only the token it is given.
    std::lock_guard lock(account->mutex);
    EXPECT_EQ(account->revoked, (std::vector<std::string>{"a0", "r0", "access-1", "refresh-1"}));
}

TEST_F(LifecycleTest, LogoutStopsTheLoginAndKeepsStartUpTimers) {
    ASSERT_TRUE(log_in_directly(session));
    auto& state = session->app_state();
    // Started outside the login, so the logout must leave it alone; its token is kept to check
    // that it was not cancelled either.
    auto update = state.try_insert_timer(TimerKind::UpdateCheck);
    auto refresh_timer = state.try_insert_timer(TimerKind::custom("token_refresh"));
    {
        // Borrowed inside a block of its own, so the connection is given back before the logout
        // takes the database away.
        auto conn = state.get_db_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::store_setting_value(*conn, db::kInitialSyncCompleteKey, "true"));
    }
    // Taken before the logout, because only a token from the running group can show that this
    // group was told to stop.
    auto group = state.processor_group_token();
    state.processor_group_running = true;
    state.credits.mark_credit_usage_fetched("org-1");
    state.dirty_marks->mark_folder_dirty(state::workspace_key("W1"), "F1");
    state.dirty_marks->park_activity_signal(state::share_key("S1"), std::nullopt);
    // Every revoke is answered with an error, yet the logout below has to succeed: ending the
    // login locally does not depend on the service.
    fake->script("v1.0/oauth/revoke", Script::status(500).repeat(-1));

    ASSERT_TRUE(run(perform_logout(session)));
    EXPECT_TRUE(state.dirty_marks->empty()) << "logout empties the dirty marks";
    // Each is sent once, whatever the service answers.
    auto revokes = fake->requests_to("v1.0/oauth/revoke");
    ASSERT_EQ(revokes.size(), 2u);
    EXPECT_EQ(revokes[0].form().find("token")->second, "a0");
    EXPECT_EQ(revokes[1].form().find("token")->second, "r0");
    EXPECT_FALSE(state.get_auth_session());
    EXPECT_FALSE(state.get_db_connection());
    EXPECT_FALSE(stored());
    for (auto kind : {TimerKind(TimerKind::SyncTimer), TimerKind(TimerKind::HeartbeatTimer), TimerKind(TimerKind::FileHistoryCleanup),
                      TimerKind(TimerKind::Housekeeping), TimerKind(TimerKind::CreditUsage), TimerKind::custom("token_refresh")})
        EXPECT_FALSE(state.has_timer(kind)) << kind.text();
    // Checks the token as well as the table: a timer that was merely forgotten would leave its job
    // running.
    EXPECT_TRUE(refresh_timer->is_cancelled());
    EXPECT_TRUE(state.has_timer(TimerKind::UpdateCheck));
    EXPECT_FALSE(update->is_cancelled());
    EXPECT_TRUE(group.is_cancelled());
    EXPECT_FALSE(state.processor_group_running);
    // The fetch was marked above, so being due again shows that the mark went with the login.
    EXPECT_TRUE(state.credits.is_credit_refresh_due("org-1"));
    EXPECT_EQ(state.read_mount_state(), state::MountState::unmounted());

    // Opened directly, since the state no longer has a connection. The default open mode does not
    // create a file, so this also proves that the database outlives the logout and only the
    // setting is removed.
    SQLite::Database db(db_path().string());
    SQLite::Statement q(db, "SELECT COUNT(*) FROM settings WHERE key = 'initial_sync_complete'");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 0);

    // Logged out: no revoke request, and the next login starts all its timers again.
    ASSERT_TRUE(run(perform_logout(session)));
    EXPECT_EQ(fake->count("v1.0/oauth/revoke"), 2u);
    EXPECT_TRUE(log_in_directly(session));
}

TEST_F(LifecycleTest, LogoutThatCannotClearTheFileKeepsTheSession) {
    ::setenv("USE_FILE_STORE", "1", 1);
    ASSERT_TRUE(log_in_directly(session));
    // A folder with content cannot be replaced by a file, which makes clearing fail. It is created
    // after the login so that only the logout meets it.
    fs::create_directories(dir / "data" / "auth.json" / "inner");
    auto done = run(perform_logout(session));
    ASSERT_FALSE(done);
    // Compares the beginning only; what follows may depend on the system's error text.
    EXPECT_EQ(done.error().message.rfind("Failed to atomically clear auth.json", 0), 0u) << done.error().message;
    EXPECT_TRUE(session->app_state().get_auth_session());
    EXPECT_FALSE(capture.contains("Logout completed successfully"));
}

TEST_F(LifecycleTest, LogoutThatCannotRemoveTheKeyringEntrySaysSo) {
    ASSERT_TRUE(log_in_directly(session));
    ASSERT_TRUE(persist_auth(session->storage(), StoredAuth{"a0", {}, "user-1", "user@example.com", "r0"}));
    // A locked keyring, and one that cannot be reached at all (it may answer at the next start and
    // would then restore this login): neither is "gone".
    const std::pair<credentials::MemoryCredentialStore::Faults, const char*> failing[] = {
        {{.remove = "Secret Service delete failed: locked"}, "Secret Service delete failed: locked"},
        {{.open = "no Secret Service", .get = "no Secret Service", .remove = "no Secret Service"}, "no Secret Service"},
    };
    for (const auto& [faults, cause] : failing) {
        store.set_faults(faults);
        auto done = run(perform_logout(session));
        ASSERT_FALSE(done) << cause;
        EXPECT_EQ(done.error().message, std::string("Failed to log out: the stored login could not be removed: ") + cause);
        EXPECT_TRUE(capture.contains("Logout could not remove the stored login"));
        EXPECT_FALSE(capture.contains("Logout completed successfully"));
        EXPECT_TRUE(session->app_state().get_auth_session()) << "the session stays, as the stored login does";
        // Lifts the faults so that the store can be read, which the next line needs to show that
        // the entry survived.
        store.set_faults({});
        EXPECT_TRUE(stored()) << cause;
    }
    // Once it answers again, a logout removes the entry; a missing entry is no failure.
    EXPECT_TRUE(run(perform_logout(session)));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(session->app_state().get_auth_session());
    EXPECT_TRUE(run(perform_logout(session)));
}

TEST(PermanentApiErrorTest, Classification) {
    struct Case {
        std::int64_t code;
        std::optional<std::uint16_t> status;
        bool permanent;
    };
    // With code 1 the status decides: 4xx is permanent except 401, 402, 408 and 429, while 302,
    // 500 and no status are not. The last rows show codes that override the status: 164299 is
    // permanent even with 500, and 10507 is not even with 404, where code 1 would be.
    for (const auto& c : std::vector<Case>{{1, 400, true},      {1, 401, false},      {1, 402, false},  {1, 404, true},
                                           {1, 408, false},     {1, 428, true},      {1, 429, false},      {1, 430, true},   {1, 499, true},
                                           {1, 500, false},     {1, 302, false},      {1, std::nullopt, false},
                                           {164299, 500, true}, {10507, 404, false}, {10508, 400, false}, {103707, 403, false}}) {
        api::ZorvApiError e{api::ApiError{c.code, "x", {}, {}}, c.status};
        EXPECT_EQ(is_permanent_api_error(e), c.permanent) << c.code << " " << (c.status ? *c.status : 0);
    }
}

}  // namespace
}  // namespace quilta::authorization::testing
