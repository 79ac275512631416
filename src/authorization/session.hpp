// The life of a login: browser sign-in with PKCE, the login transition, the single-flight token
// refresh, logout and the login-time background jobs. `Session` is what these steps need of the
// application: the shared AppState, the stored-authorization storage, the event emitter, the
// browser opener, the intervals, and the steps owned by other areas (hooks).
//
// Lock order: `lifecycle_lock` (transition and logout, async) before `AppState::refresh_lock`
// (async); the pending-login mutex and every AppState lock are leaves held for one in-memory step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "authorization/stored_auth.hpp"
#include "runtime/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::state {
class AppState;
}
namespace quilta::db {
class DbConnection;
}
namespace quilta::api {
struct ZorvApiError;
}

namespace quilta::authorization {

using namespace std::chrono_literals;

// Events to the front end. A payload of none is sent as null, a text as a JSON string. Emitting
// never fails for the caller; the shell connects this to the window.
class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    virtual void emit(std::string_view event, const std::optional<std::string>& payload) = 0;
};

inline constexpr std::string_view kAuthExpiredEvent = "auth-expired";
inline constexpr std::string_view kAuthCompleteEvent = "auth-complete";
inline constexpr std::string_view kAuthErrorEvent = "auth-error";

// Opens a web address in the default browser; the error text is shown to the user as is.
using UrlOpener = std::function<VoidResult(const std::string& url)>;
// The real opener: `xdg-open URL` started with an argument vector (no shell).
VoidResult open_url_with_xdg_open(const std::string& url);

struct SessionConfig {
    std::chrono::milliseconds authorize_deadline = 60s;
    rt::Clock::Duration transient_cooldown = 5s;
    rt::Clock::Duration lock_wait_warn = 3s;
    rt::Clock::Duration stage_warn = 1s;
    std::uint64_t sync_interval_secs = 1800;
    std::uint64_t housekeeping_interval_secs = 300;
    std::uint64_t credit_usage_interval_secs = 1800;
    std::uint64_t heartbeat_interval_secs = 14400;
    std::uint64_t file_history_interval_secs = 86400;
    std::chrono::seconds file_history_retention = 604800s;
    std::string version;  // empty: the program's version
};

// Steps of other areas that the login and logout call. An empty job leaves its timer unstarted
// (the area has not landed); an empty step is skipped.
struct SessionHooks {
    std::function<rt::Task<void>()> sync_task;         // SyncTimer
    std::function<rt::Task<void>()> run_housekeeping;  // Housekeeping
    // After a sign-in's transition succeeded, in this order.
    std::function<void()> start_token_refresh_timer;
    std::function<void()> auto_mount_cloud_filter;
    std::function<void()> start_processors;
};

// The login that start_login began and no completion has consumed yet.
struct PendingPkce {
    std::string code_verifier;  // 32 random bytes, base64url without padding (43 characters)
    std::string state;          // 16 random bytes, base64url without padding (22 characters)
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<state::AppState> state, AuthStorage storage, std::shared_ptr<SessionEvents> events,
            UrlOpener opener, SessionConfig config = {}, SessionHooks hooks = {},
            std::optional<rt::Executor> executor = std::nullopt);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    state::AppState& app_state() const { return *state_; }
    const std::shared_ptr<state::AppState>& app_state_ptr() const { return state_; }
    const AuthStorage& storage() const { return storage_; }
    const SessionConfig& config() const { return config_; }
    const SessionHooks& hooks() const { return hooks_; }
    rt::Executor executor() const { return executor_; }
    const std::string& version() const { return config_.version; }

    void emit(std::string_view event, const std::optional<std::string>& payload = std::nullopt) const;
    VoidResult open_url(const std::string& url) const;

    // Transition and logout never overlap.
    rt::AsyncMutex& lifecycle_lock() { return lifecycle_lock_; }

    // The pending-login slot; the lock is held only for the swap.
    void store_pending_pkce(std::optional<PendingPkce> pending);
    std::optional<PendingPkce> take_pending_pkce();
    // Takes the pending login only when its state equals `state`; otherwise leaves it.
    enum class TakeOutcome { Taken, Empty, Mismatch };
    TakeOutcome take_pending_pkce_if_state(std::string_view state, PendingPkce& out);
    // Clears the slot only when it still holds the login with `state`.
    void clear_pending_pkce_if_state(std::string_view state);
    bool has_pending_pkce() const;

private:
    std::shared_ptr<state::AppState> state_;
    AuthStorage storage_;
    std::shared_ptr<SessionEvents> events_;
    UrlOpener opener_;
    SessionConfig config_;
    SessionHooks hooks_;
    rt::Executor executor_;
    rt::AsyncMutex lifecycle_lock_;
    mutable std::mutex pending_mutex_;
    std::optional<PendingPkce> pending_;  // guarded by pending_mutex_
};

// ---- Sign-in ----

// 43 base64url characters from 32 random bytes, and its S256 challenge.
std::string generate_code_verifier();
std::string code_challenge_s256(std::string_view verifier);
std::string generate_state_nonce();  // 22 characters from 16 random bytes

// Registers an authorization request and opens the browser at the service's page for it.
rt::Task<VoidResult> start_login(std::shared_ptr<Session> session);
// A callback link (deep link or pasted) with `code` and `state`.
rt::Task<VoidResult> finish_oauth_login(std::shared_ptr<Session> session, std::string callback_url);
// The deep-link completion: finish_oauth_login, then "auth-complete" (no payload) on success or
// "auth-error" with the error text. The shell shows and focuses the window itself.
rt::Task<VoidResult> finish_oauth_login_and_notify(std::shared_ptr<Session> session, std::string callback_url);
// A pasted callback link or a bare authorization code.
rt::Task<VoidResult> complete_login(std::shared_ptr<Session> session, std::string callback_url);

// ---- Login transition ----

struct LoginTokens {
    std::string access_token;
    std::chrono::system_clock::time_point expires_at;
    std::string user_id;
    std::string user_email;
    std::string refresh_token;
};

// Installs the session (only when none is), opens the user's database and starts the login's
// timers. On failure everything it did is undone and the session slot is empty again.
rt::Task<VoidResult> transition_to_logged_in(std::shared_ptr<Session> session, LoginTokens tokens);

// ---- Token refresh ----

// Rejected and Transient are the names the start-up code uses for AuthExpired and Failed.
enum class RefreshOutcome {
    Refreshed,
    AlreadyRefreshed,
    AuthExpired,
    Failed,
    Rejected = AuthExpired,
    Transient = Failed,
};
std::string_view refresh_outcome_name(RefreshOutcome outcome);

// One refresh at a time for all callers; `failed_access_token` is the token the caller sent.
rt::Task<RefreshOutcome> refresh_auth_single_flight(std::shared_ptr<Session> session, std::string failed_access_token);

// True when retrying the same request cannot help.
bool is_permanent_api_error(const api::ZorvApiError& error);

// ---- Logout ----

rt::Task<VoidResult> perform_logout(std::shared_ptr<Session> session);

// ---- Login-time jobs ----

rt::Task<void> register_install_job(std::string access_token, std::string version);
rt::Task<void> send_app_heartbeat_job(std::shared_ptr<Session> session);
rt::Task<void> refresh_credit_usage_job(std::shared_ptr<Session> session);
rt::Task<void> prune_file_history_job(std::shared_ptr<Session> session);

// Removes the whole history of items whose newest entry is a deletion older than the cut-off.
Result<std::int64_t> prune_file_history(db::DbConnection& conn, std::chrono::system_clock::time_point cutoff);

}  // namespace quilta::authorization
