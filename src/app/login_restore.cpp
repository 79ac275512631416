/*
 * Brings a stored login back at startup and then keeps its access token fresh. The startup path
 * loads the record, refreshes it if it is near expiry, installs it as a session and starts a timer
 * whose job repeats the expiry check. Failures that leave the refresh token's fate open keep the
 * user signed in with the old record, while a definite refusal clears it. The storage, network and
 * session operations come in through LoginServices, and an operation left empty is skipped or ends
 * the step that needs it.
 */
#include "app/login_restore.hpp"

#include <variant>

#include "base/log.hpp"
#include "base/timers.hpp"
#include "json/time.hpp"
#include "quilta/api/request.hpp"
#include "state/app_state.hpp"

namespace quilta::app {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::lifecycle");

using authorization::StoredAuth;

// The clamp keeps later comparisons meaningful: an unrepresentably early expiry reads as expired,
// an unrepresentably late one as still valid.
std::chrono::system_clock::time_point expiry_of(const StoredAuth& auth) {
    // An instant beyond what a time_point holds is far in the past or future; clamp it there.
    if (auto t = auth.expires_at.time_point()) return *t;
    return auth.expires_at.seconds.time_since_epoch().count() < 0 ? std::chrono::system_clock::time_point::min()
                                                                   : std::chrono::system_clock::time_point::max();
}

bool restore_refreshed(const Application& app, const LoginServices& services, const StoredAuth& stored,
                       const api::OAuthTokens& tokens) {
    // The user id and email are carried over from the stored record; the access token, expiry and
    // refresh token come from the reply.
    StoredAuth refreshed{tokens.access_token, UtcTime::from(tokens.expires_at), stored.user_id, stored.user_email,
                         tokens.refresh_token};
    if (services.persist_auth) {
        // A failed save is only logged, because the new tokens are still good for this run and the
        // session is installed below regardless.
        if (auto saved = services.persist_auth(refreshed); !saved)
            logger.warn("Failed to persist refreshed auth on startup", {{"error", saved.error().message}});
    }
    logger.info("Refreshed expired auth on startup",
                {{"user_email", refreshed.user_email},
                 {"prev_access_fp", api::token_fingerprint(stored.auth_token)},
                 {"new_access_fp", api::token_fingerprint(refreshed.auth_token)},
                 {"new_refresh_fp", api::token_fingerprint(refreshed.refresh_token)},
                 {"rotated", refreshed.refresh_token != stored.refresh_token},
                 {"expires_at", format_utc_display(refreshed.expires_at)}});
    return restore_login_session(app, services, std::move(refreshed));
}

}  // namespace

VoidResult install_auth_session(const Application& app, const StoredAuth& auth) {
    if (!app.state) return fail("App state is not available");
    state::AuthSession session{auth.auth_token, expiry_of(auth), auth.user_id, auth.user_email, auth.refresh_token};
    // Read then swap: the session is replaced only if it is still the one just read, so a login or
    // logout on another thread in between is not overwritten and the caller gets an error.
    auto current = app.state->get_auth_session();
    if (!app.state->replace_auth_session_if_unchanged(current, std::move(session)))
        return fail("The login session changed while it was being installed");
    return {};
}

LoginServices default_login_services(authorization::AuthStorage storage) {
    // The three storage operations share one AuthStorage, which lives as long as any copy of these
    // functions, including the copy that the timer holds.
    auto shared = std::make_shared<authorization::AuthStorage>(std::move(storage));
    LoginServices s;
    s.load_stored_auth = [shared] { return authorization::load_stored_auth(*shared); };
    s.clear_stored_auth = [shared] { return authorization::clear_stored_auth(*shared); };
    s.persist_auth = [shared](const StoredAuth& auth) { return authorization::persist_auth(*shared, auth); };
    s.oauth_refresh_token = [](std::string token) { return api::oauth_refresh_token(std::move(token)); };
    s.transition_to_logged_in = install_auth_session;
    return s;
}

// A token is used as it is when it has more than 300 s left: with 301 s it is restored, with 300 s
// it is refreshed. Without a refresh token an expired record is cleared. After a refresh attempt,
// new tokens are installed, a non-transient refusal clears the record, and a timeout or other
// error restores the old one.
bool restore_login_at_startup(const Application& app, const LoginServices& services) {
    if (!services.load_stored_auth) return false;
    auto loaded = services.load_stored_auth();
    if (!loaded) {
        logger.error("Failed to load stored auth", {{"error", loaded.error().message}});
        return false;
    }
    // The outer result says whether loading worked, the inner optional whether there was a record;
    // both must hold before the double dereference below.
    if (!*loaded) {
        logger.debug("No stored auth found");
        return false;
    }
    StoredAuth stored = std::move(**loaded);
    const auto limit = app.clock->wall_now() + kStartupExpiryMargin;
    if (expiry_of(stored) > limit) {
        logger.info("Restored auth session", {{"user_email", stored.user_email}});
        return restore_login_session(app, services, std::move(stored));
    }
    if (stored.refresh_token.empty()) {
        logger.warn("Stored auth has expired and no refresh token is available, clearing");
        // The outcome is dropped on purpose: startup continues signed out whether or not the
        // record could be removed.
        if (services.clear_stored_auth) (void)services.clear_stored_auth();
        return false;
    }
    const auto sent_refresh_fp = api::token_fingerprint(stored.refresh_token);
    logger.info("Stored access token has expired, attempting refresh on startup",
                {{"prev_access_fp", api::token_fingerprint(stored.auth_token)}, {"sent_refresh_fp", sent_refresh_fp}});
    if (!services.oauth_refresh_token) return restore_login_session(app, services, std::move(stored));

    // The refresh runs on the runtime; this thread only waits, and gives up after the limit.
    auto refresh = services.oauth_refresh_token(stored.refresh_token);
    // Blocks the calling thread while the executor runs the task, so calling this from a runtime
    // worker could leave the refresh without a thread to run on.
    auto result = rt::block_on(app.executor, rt::with_timeout(*app.clock, kStartupRefreshTimeout, std::move(refresh)));
    if (!result) {
        // A timeout does not say whether the token is still good, so the record is kept and the
        // timer started by the restore can try again.
        logger.warn("Token refresh timed out on startup; restoring session optimistically",
                    {{"timeout_secs", static_cast<std::uint64_t>(kStartupRefreshTimeout.count())}});
        return restore_login_session(app, services, std::move(stored));
    }
    if (auto* tokens = std::get_if<api::OAuthTokens>(&*result)) return restore_refreshed(app, services, stored, *tokens);
    if (auto* refusal = std::get_if<api::OAuthRefusal>(&*result)) {
        if (refusal->transient) {
            logger.warn("Token refresh hit a transient error on startup; restoring session optimistically",
                        {{"reason", refusal->text}});
            return restore_login_session(app, services, std::move(stored));
        }
        logger.warn("Refresh token rejected on startup, clearing auth",
                    {{"reason", refusal->text}, {"sent_refresh_fp", sent_refresh_fp}});
        if (services.clear_stored_auth) (void)services.clear_stored_auth();
        return false;
    }
    logger.warn("Token refresh failed on startup; restoring session optimistically",
                {{"error", std::get<api::GeneralError>(*result).text()}});
    // Tokens and refusals have returned above, which is why the std::get for GeneralError in this
    // log call does not throw.
    return restore_login_session(app, services, std::move(stored));
}

bool restore_login_session(const Application& app, const LoginServices& services, StoredAuth auth) {
    if (!services.transition_to_logged_in) return false;
    // The timer starts only after the session is in place; its job finds nothing to do without
    // one.
    if (!services.transition_to_logged_in(app, auth)) return false;
    start_token_refresh_timer(app, services);
    return true;
}

void start_token_refresh_timer(const Application& app, const LoginServices& services) {
    if (!app.state) return;
    // The job is a coroutine that outlives this call, so the lambda captures app and services by
    // value.
    auto started = base::start_timer(app.state->timers(), app.executor, app.clock, base::TimerKind::custom(std::string(kTokenRefreshTimer)),
                               kTokenRefreshIntervalSecs, false,
                               [app, services]() { return token_refresh_job(app, services); });
    if (!started) logger.warn("Failed to start token refresh timer", {{"error", started.error().message}});
}

rt::Task<void> token_refresh_job(Application app, LoginServices services) {
    if (!app.state) co_return;
    auto session = app.state->get_auth_session();
    if (!session) co_return;
    // The 600 s margin is two 300 s timer intervals wide: a token with 601 s left is skipped now
    // and still has about 301 s at the next tick.
    if (session->expires_at > app.clock->wall_now() + kTimerExpiryMargin) co_return;
    logger.info("Token expiring soon, attempting refresh via coordinator");
    if (!services.refresh_auth_single_flight) co_return;
    std::uint32_t attempt = 0;
    while (true) {
        // Read again on each attempt, since the user may have signed out or another task may have
        // replaced the token during the pause.
        auto current = app.state->get_auth_session();
        if (!current) co_return;
        auto outcome = co_await services.refresh_auth_single_flight(app, current->access_token);
        switch (outcome) {
            case RefreshOutcome::Refreshed:
                logger.info("Timer-triggered token refresh succeeded");
                co_return;
            case RefreshOutcome::AlreadyRefreshed:
                logger.debug("Token was already refreshed by another task");
                co_return;
            case RefreshOutcome::Rejected:
                logger.warn("Refresh token rejected, stopping refresh timer");
                // Further ticks would send the same refused token, so the timer is cancelled;
                // restore_login_session starts it again with the next session it installs.
                app.state->cancel_timer(base::TimerKind::custom(std::string(kTokenRefreshTimer)));
                co_return;
            case RefreshOutcome::Transient:
                // Leaves the switch, not the loop, and so falls through to the attempt count and
                // the pause.
                break;
        }
        ++attempt;
        logger.warn("Timer-triggered token refresh failed (transient error)",
                    {{"attempt", attempt}, {"max", kTokenRefreshAttempts}});
        // Tested before the pause, so five attempts have four pauses of 30 s, 120 s in all, and
        // the last failure is reported without a further wait.
        if (attempt >= kTokenRefreshAttempts) break;
        const bool waited = co_await app.clock->sleep_for(kTokenRefreshPause);
        // A sleep that reports false did not run its course, so the job ends quietly without
        // counting the refresh as failing.
        if (!waited) co_return;
    }
    logger.error("Token refresh retries exhausted, will try again next timer tick");
    if (app.shell) app.shell->emit("token-refresh-failing", nullptr);
}

}  // namespace quilta::app
