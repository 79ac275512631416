// The login transition: a set of tokens becomes a running login (session, the user's database,
// the login-time timers). It runs under the lifecycle lock, so a logout never interleaves with
// it, and undoes what it did when a step fails, so no half login is left behind.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/timers.hpp"
#include "authorization/lifecycle_internal.hpp"
#include "authorization/session.hpp"
#include "db/database.hpp"
#include "state/app_state.hpp"

namespace quilta::authorization {
namespace {

const log::Logger logger("quilta_desktop_lib::state::login");

// What a failed transition must take back. Under the lifecycle lock only this transition's
// session can be installed, so clearing the slot removes nothing else.
struct Undo {
    explicit Undo(Session& s) : session(s) {}
    Session& session;
    bool installed = false;
    bool persisted = false;
    bool pool = false;
    std::vector<base::TimerKind> timers;

    rt::Task<void> run() {
        auto& state = session.app_state();
        for (const auto& kind : timers) state.cancel_timer(kind);
        if (pool) state.clear_db_pool();
        if (!installed) co_return;
        // With the refresh lock, no refresh of this session writes its tokens back afterwards.
        auto refresh = co_await state.refresh_lock().lock();
        state.clear_auth_session();
        if (persisted) {
            if (auto cleared = clear_stored_auth(session.storage()); !cleared)
                logger.warn("Failed to remove the stored login of a failed sign-in", {{"error", cleared.error().message}});
        }
    }
};

}  // namespace

namespace detail {

rt::Task<VoidResult> transition(std::shared_ptr<Session> session, LoginTokens tokens, std::optional<StoredAuth> persist) {
    auto lifecycle = co_await session->lifecycle_lock().lock();
    auto& state = session->app_state();
    if (state.get_auth_session()) co_return fail("Already logged in.");

    // The user id comes from the service and names a folder: refuse anything but one safe name.
    if (session->storage().app_data_dir.empty()) co_return fail("App data dir unavailable: no application data folder");
    auto db_path = db::user_database_path(session->storage().app_data_dir, tokens.user_id);
    if (!db_path) co_return fail(db_path.error().message);

    state::AuthSession next{tokens.access_token, tokens.expires_at, tokens.user_id, tokens.user_email, tokens.refresh_token};
    Undo undo(*session);
    std::optional<std::string> save_error;
    {
        // Held across install and write so a refresh of the new session cannot write first.
        auto refresh = co_await state.refresh_lock().lock();
        if (!state.replace_auth_session_if_unchanged(std::nullopt, next)) co_return fail("Multiple login attempts made at same time");
        undo.installed = true;
        if (persist) {
            if (auto saved = persist_auth(session->storage(), *persist); !saved) save_error = saved.error().message;
            else undo.persisted = true;
        }
    }
    if (save_error) {
        co_await undo.run();
        co_return fail("Failed to save auth: " + *save_error);
    }
    state.clear_refresh_memory();
    state.clear_db_pool();
    if (!state.get_auth_session()) {
        co_await undo.run();
        co_return fail("Login state unexpectedly changed");
    }

    auto pool = db::init_database(*db_path);
    if (!pool) {
        co_await undo.run();
        co_return fail(pool.error().message);
    }
    state.set_db_pool(std::move(*pool));
    undo.pool = true;

    const auto& config = session->config();
    auto clock = std::shared_ptr<rt::Clock>(session->app_state_ptr(), &state.clock());
    auto start = [&](base::TimerKind kind, std::uint64_t interval, bool at_start, base::TimerJob job) -> VoidResult {
        auto started = base::start_timer(state.timers(), session->executor(), clock, kind, interval, at_start, std::move(job));
        if (started) undo.timers.push_back(kind);
        return started;
    };
    auto with_session = [session](rt::Task<void> (*job)(std::shared_ptr<Session>)) {
        return base::TimerJob([session, job] { return job(session); });
    };
    const auto& hooks = session->hooks();
    VoidResult step;
    if (hooks.sync_task) step = start(base::TimerKind::SyncTimer, config.sync_interval_secs, true, hooks.sync_task);
    if (step && hooks.run_housekeeping)
        step = start(base::TimerKind::Housekeeping, config.housekeeping_interval_secs, true, hooks.run_housekeeping);
    if (step) step = start(base::TimerKind::CreditUsage, config.credit_usage_interval_secs, true, with_session(&refresh_credit_usage_job));
    if (step) {
        if (auto current = state.get_auth_session())
            rt::spawn_detached(session->executor(), register_install_job(current->access_token, session->version()), "register_install");
        step = start(base::TimerKind::HeartbeatTimer, config.heartbeat_interval_secs, false, with_session(&send_app_heartbeat_job));
    }
    if (step)
        step = start(base::TimerKind::FileHistoryCleanup, config.file_history_interval_secs, false, with_session(&prune_file_history_job));
    if (!step) {
        co_await undo.run();
        co_return step;
    }
    co_return VoidResult{};
}

}  // namespace detail

rt::Task<VoidResult> transition_to_logged_in(std::shared_ptr<Session> session, LoginTokens tokens) {
    return detail::transition(std::move(session), std::move(tokens), std::nullopt);
}

}  // namespace quilta::authorization
