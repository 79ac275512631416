// Logout: revokes the access and the refresh token, stops the per-user work, forgets the per-user state, removes
// the stored authorization and finally drops the pool and the session. It holds the lifecycle
// lock throughout (a login transition never interleaves) and the refresh lock around the last
// three steps (a refresh never writes its tokens back after the stored login was removed).
#include <SQLiteCpp/SQLiteCpp.h>

#include "base/log.hpp"
#include "base/timers.hpp"
#include "authorization/lifecycle_internal.hpp"
#include "authorization/session.hpp"
#include "db/helpers/settings.hpp"
#include "state/dirty_marks.hpp"
#include "db/sql.hpp"
#include "quilta/api/endpoints/oauth.hpp"
#include "state/app_state.hpp"

namespace quilta::authorization {
namespace {

const log::Logger logger("quilta_desktop_lib::state::logout");

// Both tokens: a service that revokes only the token it is given would otherwise keep the refresh
// token, which outlives the access token by far, good after the logout.
rt::Task<void> revoke_tokens(std::string access_token, std::string refresh_token) {
    co_await api::oauth_revoke(std::move(access_token));
    if (!refresh_token.empty()) co_await api::oauth_revoke(std::move(refresh_token));
}

}  // namespace

rt::Task<VoidResult> perform_logout(std::shared_ptr<Session> session) {
    auto lifecycle = co_await session->lifecycle_lock().lock();
    auto& state = session->app_state();
    logger.info("Handling logout");

    std::optional<std::string> revoked;
    if (auto current = state.get_auth_session()) {
        revoked = current->access_token;
        co_await revoke_tokens(current->access_token, current->refresh_token);
    }

    if (auto provider = state.take_provider()) {
        provider.reset();
        logger.info("logout: cloud filter provider disconnected");
    }
    state.set_mount_state(state::MountState::unmounted());

    if (auto conn = state.get_db_connection()) {
        // A failure is of no consequence here: the row is read again only by this user's next login.
        (void)db::exec_bound(*conn, "DELETE FROM settings WHERE settings.key = ?",
                             [](SQLite::Statement& s) { s.bind(1, std::string(db::kInitialSyncCompleteKey)); });
    }

    for (const auto& kind : {base::TimerKind(base::TimerKind::SyncTimer), base::TimerKind(base::TimerKind::HeartbeatTimer),
                             base::TimerKind(base::TimerKind::FileHistoryCleanup), base::TimerKind(base::TimerKind::Housekeeping),
                             base::TimerKind(base::TimerKind::CreditUsage), base::TimerKind::custom("token_refresh")})
        state.cancel_timer(kind);

    state.cadence.stop_incremental_machinery();
    // A stale member record would make the next login's cycle think its cohort already runs.
    state.cadence.set_long_poll_cohort_members({});

    state.processor_group_token().cancel();
    state.processor_group_running = false;

    state.dirty_marks->clear_dirty_marks();
    state.cadence.set_events_cursor(std::nullopt);
    state.credits.clear_credit_usage();
    state.clear_upload_tracking();
    state.container_state.clear_container_state();

    // A refresh already on its way when the logout began installs its tokens before the lock is
    // ours; they are revoked too, once the session is gone.
    std::optional<state::AuthSession> issued_meanwhile;
    {
        auto refresh = co_await state.refresh_lock().lock();
        if (auto cleared = clear_stored_auth(session->storage()); !cleared) {
            logger.error("Logout could not remove the stored login", {{"error", cleared.error().message}});
            co_return cleared;
        }
        if (auto current = state.get_auth_session(); current && current->access_token != revoked)
            issued_meanwhile = current;
        state.clear_db_pool();
        state.clear_auth_session();
    }
    if (issued_meanwhile) co_await revoke_tokens(issued_meanwhile->access_token, issued_meanwhile->refresh_token);
    logger.info("Logout completed successfully");
    co_return VoidResult{};
}

namespace detail {

rt::Task<void> auto_logout_after_auth_expiry(std::shared_ptr<Session> session) {
    auto done = co_await perform_logout(session);
    if (!done) logger.warn("Auto-logout after auth expiry failed", {{"error", done.error().message}});
}

}  // namespace detail

}  // namespace quilta::authorization
