// The single-flight token refresh: one refresh request at a time for every caller that met an
// authentication failure; callers whose token was already replaced retry at once; a refused
// refresh token ends the login; a transient failure blocks that token for a short cool-down.
//
// The refresh task installs the new session by compare-and-swap and only then writes it to the
// stored authorization, both while holding the refresh lock; logout clears the stored
// authorization under the same lock, so a refresh racing a logout never writes the login back.
#include <fmt/format.h>

#include "base/log.hpp"
#include "authorization/lifecycle_internal.hpp"
#include "authorization/session.hpp"
#include "json/time.hpp"
#include "quilta/api/endpoints/oauth.hpp"
#include "quilta/api/request.hpp"
#include "state/app_state.hpp"

namespace quilta::authorization {
namespace {

const log::Logger logger("quilta_desktop_lib::state::token_refresh");

using api::token_fingerprint;

std::int64_t whole_ms(rt::Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Measures from `started` to the moment of the call, so it belongs directly after the stage it
// names. A stage that takes exactly stage_warn still counts as normal.
void log_refresh_stage(const Session& session, std::string_view stage, rt::Clock::Mono started) {
    const auto elapsed = session.app_state().clock().now() - started;
    if (elapsed <= session.config().stage_warn) {
        logger.debug("Token refresh stage", {{"stage", stage}, {"elapsed_ms", whole_ms(elapsed)}});
    } else {
        logger.warn("Token refresh stage took longer than expected; callers waiting on a 401 retry were blocked for this long",
                    {{"stage", stage}, {"elapsed_ms", whole_ms(elapsed)}, {"limit_ms", whole_ms(session.config().stage_warn)}});
    }
}

// One refused token is remembered at a time: a later refusal overwrites it. The caller has already
// turned away an empty refresh token before asking.
bool is_known_revoked(state::AppState& state, const std::string& refresh_token) {
    return state.with_refresh_memory([&](state::RefreshMemory& m) { return m.revoked_refresh_token == refresh_token; });
}

bool is_recently_failed_transiently(state::AppState& state, const std::string& refresh_token, rt::Clock::Duration cooldown) {
    const auto now = state.clock().now();
    return state.with_refresh_memory([&](state::RefreshMemory& m) {
        // The failure belongs to the token that was sent, so a different token, for instance from
        // a new login, is not held back by it.
        if (!m.last_transient_failure || m.last_transient_failure->first != refresh_token) return false;
        // Whole seconds elapsed, compared with the cool-down.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m.last_transient_failure->second);
        // Truncation favours waiting: with a cool-down of 1.5 s, a failure 1.9 s old counts as 1 s
        // and still blocks, and the block ends at 2 s.
        return elapsed < cooldown;
    });
}

// Takes its arguments by value because the task runs detached and may outlive the caller that
// started it. `copy` is the session as checked under the lock: it supplies the refresh token and
// is the expected value of the later swap.
rt::Task<RefreshOutcome> run_token_refresh_task(std::shared_ptr<Session> session, state::AuthSession copy, rt::AsyncMutex::Guard lock) {
    auto& state = session->app_state();
    const auto prev_access_fp = token_fingerprint(copy.access_token);
    const auto sent = copy.refresh_token;
    const auto sent_refresh_fp = token_fingerprint(sent);

    auto answer = co_await api::oauth_refresh_token(sent);
    RefreshOutcome outcome = RefreshOutcome::Failed;
    // A refusal marked transient fails this test and is not OAuthTokens either, so it ends in the
    // last branch together with network errors.
    if (auto* refusal = std::get_if<api::OAuthRefusal>(&answer); refusal && !refusal->transient) {
        logger.warn("Refresh token rejected, auth expired", {{"reason", refusal->text}, {"sent_refresh_fp", sent_refresh_fp}});
        // Recorded while the lock is held: the session stays in place until the logout runs, and
        // callers queued on the lock would otherwise send the same refused token again.
        state.with_refresh_memory([&](state::RefreshMemory& m) { m.revoked_refresh_token = sent; });
        session->emit(kAuthExpiredEvent);
        // Waits for the refresh lock this task still holds, so it runs after the task ends.
        rt::spawn_detached(session->executor(), detail::auto_logout_after_auth_expiry(session), "auto_logout_after_auth_expiry");
        outcome = RefreshOutcome::AuthExpired;
    } else if (auto* tokens = std::get_if<api::OAuthTokens>(&answer)) {
        state.clear_refresh_memory();
        // The reply supplies the tokens and expiry; the user's id and email carry over from the
        // session the request was made for.
        state::AuthSession next{tokens->access_token, tokens->expires_at, copy.user_id, copy.user_email, tokens->refresh_token};
        const auto new_access_fp = token_fingerprint(next.access_token);
        const auto new_refresh_fp = token_fingerprint(next.refresh_token);
        const auto commit_started = state.clock().now();
        // The session may have changed while the request was in flight. When it no longer equals
        // `copy`, nothing is installed and nothing is saved, so the tokens of the old login cannot
        // overwrite a newer state.
        const bool installed = state.replace_auth_session_if_unchanged(copy, next);
        if (installed) {
            StoredAuth record{next.access_token, UtcTime::from(next.expires_at), next.user_id, next.user_email, next.refresh_token};
            // A failed save does not undo the swap: the running program keeps the new tokens and
            // the outcome is still Refreshed.
            if (auto saved = persist_auth(session->storage(), record); !saved)
                logger.error("Failed to persist refreshed auth — next restart may force re-login",
                             {{"error", saved.error().message}, {"new_access_fp", new_access_fp}, {"new_refresh_fp", new_refresh_fp}});
        }
        log_refresh_stage(*session, "commit", commit_started);
        if (installed) {
            logger.info("Token refresh succeeded", {{"prev_access_fp", prev_access_fp},
                                                    {"new_access_fp", new_access_fp},
                                                    {"new_refresh_fp", new_refresh_fp},
                                                    {"rotated", new_access_fp != prev_access_fp},
                                                    {"expires_at", format_rfc3339_z(next.expires_at)}});
            outcome = RefreshOutcome::Refreshed;
        } else {
            logger.warn("Login state changed during refresh, discarding in-memory transition");
            // The caller's token is no longer the current one, so it is told to retry. If the
            // session is gone altogether, a further call to refresh_auth_single_flight answers
            // AuthExpired.
            outcome = RefreshOutcome::AlreadyRefreshed;
        }
    } else {
        std::string reason;
        if (auto* r = std::get_if<api::OAuthRefusal>(&answer)) reason = r->text;
        else reason = "network error: " + std::get<api::GeneralError>(answer).text();
        logger.warn("Token refresh hit a transient error; will retry later", {{"reason", reason}, {"sent_refresh_fp", sent_refresh_fp}});
        // Read after the reply, so the cool-down counts from the failure, not from the sending: a
        // request that fails after 20 s with a 30 s cool-down blocks the token until 50 s after it
        // began.
        const auto now = state.clock().now();
        state.with_refresh_memory([&](state::RefreshMemory& m) { m.last_transient_failure = std::make_pair(sent, now); });
        outcome = RefreshOutcome::Failed;
    }
    // Released after the session, the stored record and the refresh memory are settled, so the
    // next holder decides on the finished result.
    lock.unlock();
    if (outcome == RefreshOutcome::Refreshed) log_refresh_stage(*session, "file-provider-signal", state.clock().now());
    co_return outcome;
}

// The refresh task's result, handed over without tying the task to its caller: a caller that
// stops waiting neither cancels the refresh nor releases the lock.
struct TaskResult {
    std::mutex mutex;
    // Stays empty when the task threw; `error` then holds the text.
    std::optional<RefreshOutcome> outcome;
    std::string error;
    // A one-shot finished signal: cancelling it aborts nothing, it wakes the waiting caller.
    rt::CancellationToken done;
};

// Catches every exception because the caller waits on `done` alone: a throw that skipped the
// cancel at the end would leave it suspended for good.
rt::Task<void> run_and_report(std::shared_ptr<Session> session, state::AuthSession copy, rt::AsyncMutex::Guard lock,
                              std::shared_ptr<TaskResult> result) {
    try {
        auto outcome = co_await run_token_refresh_task(session, std::move(copy), std::move(lock));
        std::lock_guard l(result->mutex);
        result->outcome = outcome;
    } catch (const std::exception& e) {
        std::lock_guard l(result->mutex);
        result->error = e.what();
    } catch (...) {
        std::lock_guard l(result->mutex);
        result->error = "unknown failure";
    }
    result->done.cancel();
}

}  // namespace

std::string_view refresh_outcome_name(RefreshOutcome outcome) {
    switch (outcome) {
        case RefreshOutcome::Refreshed: return "Refreshed";
        case RefreshOutcome::AlreadyRefreshed: return "AlreadyRefreshed";
        case RefreshOutcome::AuthExpired: return "AuthExpired";
        case RefreshOutcome::Failed: return "Failed";
    }
    return "Failed";
}

// The checks run with the refresh lock held, on a session read after the lock was gained. Example:
// three requests fail with token A. The first to get the lock refreshes to B; the other two then
// find B in place of A and return AlreadyRefreshed with no request of their own.
rt::Task<RefreshOutcome> refresh_auth_single_flight(std::shared_ptr<Session> session, std::string failed_access_token) {
    auto& state = session->app_state();
    const auto failed_access_fp = token_fingerprint(failed_access_token);
    const auto wait_started = state.clock().now();
    auto lock = co_await state.refresh_lock().lock();
    if (const auto waited = state.clock().now() - wait_started; waited > session->config().lock_wait_warn)
        logger.warn("Waited a long time for the token refresh lock — a 401'd request was blocked this whole time",
                    {{"waited_ms", whole_ms(waited)}, {"failed_access_fp", failed_access_fp}});

    auto current = state.get_auth_session();
    if (!current) {
        logger.debug("Already logged out, nothing to refresh");
        co_return RefreshOutcome::AuthExpired;
    }
    if (current->access_token != failed_access_token) {
        logger.debug("Caller's token was already superseded; no refresh needed",
                     {{"failed_access_fp", failed_access_fp}, {"current_access_fp", token_fingerprint(current->access_token)}});
        co_return RefreshOutcome::AlreadyRefreshed;
    }
    if (current->refresh_token.empty()) {
        logger.warn("No refresh token available, cannot refresh");
        co_return RefreshOutcome::AuthExpired;
    }
    const auto sent_refresh_fp = token_fingerprint(current->refresh_token);
    if (is_known_revoked(state, current->refresh_token)) {
        logger.debug("Refresh token already known revoked; skipping network refresh", {{"sent_refresh_fp", sent_refresh_fp}});
        co_return RefreshOutcome::AuthExpired;
    }
    const auto cooldown = session->config().transient_cooldown;
    if (is_recently_failed_transiently(state, current->refresh_token, cooldown)) {
        logger.debug("A refresh with this token just failed transiently; not re-attempting yet",
                     {{"sent_refresh_fp", sent_refresh_fp}, {"cooldown_secs", std::chrono::duration_cast<std::chrono::seconds>(cooldown).count()}});
        co_return RefreshOutcome::Failed;
    }
    // Uses the wall clock because expires_at is a calendar time. The value is logged, not acted
    // on, and is negative for an expired token: 90 s past expiry gives -90.
    const auto expires_in = std::chrono::duration_cast<std::chrono::seconds>(current->expires_at - state.clock().wall_now()).count();
    logger.info("Attempting token refresh", {{"failed_access_fp", failed_access_fp},
                                             {"sent_refresh_fp", sent_refresh_fp},
                                             {"expires_at", format_rfc3339_z(current->expires_at)},
                                             {"expires_in_secs", static_cast<std::int64_t>(expires_in)}});

    auto result = std::make_shared<TaskResult>();
    // Moving the guard into the task keeps the lock held without a gap between the checks above
    // and the request.
    rt::spawn_detached(session->executor(), run_and_report(session, *current, std::move(lock), result), "token_refresh");
    co_await result->done.cancelled();
    std::lock_guard l(result->mutex);
    if (result->outcome) co_return *result->outcome;
    logger.error("Token refresh task failed to complete", {{"error", result->error}});
    co_return RefreshOutcome::Failed;
}

// The service's own codes outrank the HTTP status: code 10507 with status 400 is not permanent,
// while 164299 is permanent even with no status. With any other code and no status the error is
// not permanent.
bool is_permanent_api_error(const api::ZorvApiError& error) {
    const auto code = error.api_error.code;
    if (code == 10507 || code == 10508 || code == 103707) return false;
    if (code == 164299) return true;
    if (!error.http_status) return false;
    const auto status = *error.http_status;
    if (status == 400) return true;
    // 408: the service gave up waiting for the request, which a later try can still deliver.
    if (status == 401 || status == 402 || status == 408) return false;
    // Relies on the earlier test having taken out 408, which lies inside this range.
    if (status >= 403 && status <= 428) return true;
    if (status == 429) return false;
    // Statuses outside 400 to 499 end here as not permanent: 431 gives true, 503 false.
    return status >= 430 && status <= 499;
}

}  // namespace quilta::authorization
