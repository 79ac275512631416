// The per-user background work a login starts: the one-off install registration, the heartbeat,
// the credit usage refresh and the file-history clean-up. Every failure is logged and swallowed;
// each run reads the session and the pool afresh, so a run right after logout does nothing.
#include <SQLiteCpp/SQLiteCpp.h>

#include "authorization/session.hpp"
#include "base/log.hpp"
#include "db/sql.hpp"
#include "json/time.hpp"
#include "quilta/api/endpoints/account.hpp"
#include "state/app_state.hpp"
#include "stored/credits.hpp"

namespace quilta::authorization {
namespace {

const log::Logger logger("quilta_desktop_lib::state::login");

constexpr std::int64_t kDeletedChangeType = 2;

// An item qualifies only when both tests hold for its newest row: it is older than the cut-off and
// its change type is 2. Then every row of that local_id goes, older edits included. With a cut-off
// of day 10, an item edited on day 1 and deleted on day 5 loses both rows; one deleted on day 5
// and recreated on day 6 keeps all three, as does one deleted on day 12.
constexpr const char* kPruneFileHistorySql =
    "DELETE FROM file_history WHERE local_id IN ( SELECT local_id FROM file_history GROUP BY local_id HAVING MAX(created) < ?1 "
    "AND ( SELECT change_type FROM file_history h2 WHERE h2.local_id = file_history.local_id ORDER BY h2.created DESC LIMIT 1 ) "
    "= ?2 )";

}  // namespace

// Both strings are taken by value because the coroutine may still run after the caller's own
// strings are gone.
rt::Task<void> register_install_job(std::string access_token, std::string version) {
    auto registered = co_await api::register_install(std::move(access_token), std::move(version));
    if (!registered) logger.warn("Failed to register app install", {{"error", registered.error().text()}});
}

rt::Task<void> send_app_heartbeat_job(std::shared_ptr<Session> session) {
    auto current = session->app_state().get_auth_session();
    if (!current) co_return;
    auto sent = co_await api::send_heartbeat_or_register(current->access_token, session->version());
    if (!sent) logger.warn("Failed to send app heartbeat", {{"error", sent.error().text()}});
}

rt::Task<void> refresh_credit_usage_job(std::shared_ptr<Session> session) {
    // The callback holds its own shared pointer, so the session outlives every event the refresh
    // may still report.
    auto run = stored::refresh_all_org_credit_usage(session->app_state(), [session](std::string_view event) { session->emit(event); });
    co_await std::move(run);
}

// The cut-off is bound as text, so `created` must hold the same timestamp layout for the
// comparison to follow time.
Result<std::int64_t> prune_file_history(db::DbConnection& conn, std::chrono::system_clock::time_point cutoff) {
    const auto cutoff_text = format_utc_timestamp(cutoff);
    return db::exec_bound(conn, kPruneFileHistorySql, [&](SQLite::Statement& s) {
        s.bind(1, cutoff_text);
        s.bind(2, static_cast<std::int64_t>(kDeletedChangeType));
    });
}

rt::Task<void> prune_file_history_job(std::shared_ptr<Session> session) {
    auto& state = session->app_state();
    auto conn = state.get_db_connection();
    if (!conn) co_return;
    // Wall-clock time, since the rows carry calendar timestamps. With the default retention of
    // 604800 seconds, a run on day 15 at noon gives a cut-off of day 8 at noon.
    const auto cutoff = state.clock().wall_now() - session->config().file_history_retention;
    auto pruned = prune_file_history(*conn, cutoff);
    if (!pruned) logger.warn("Failed to prune file_history", {{"error", pruned.error().message}});
    else if (*pruned > 0) logger.info("Pruned old file_history rows", {{"count", *pruned}});
    co_return;
}

}  // namespace quilta::authorization
