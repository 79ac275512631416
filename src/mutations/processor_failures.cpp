// How a failed step is settled (billing, authentication, network, rate limit, permanent or a
// counted retry), and what a job that fails for good leaves in the histories.
#include <array>

#include <fmt/format.h>

#include "db/helpers/transfer_history.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/processor_shared.hpp"
#include "mutations/temp_id.hpp"
#include "quilta/api/rate_limit.hpp"

namespace quilta::mutations {

using namespace processing;

namespace {
constexpr const log::Logger& logger = processor_logger;
}

namespace {

// Matching is case-sensitive, which is why "connection refused" is listed in two spellings. Keep
// the array size equal to the number of texts: a slot left over would hold an empty string_view,
// which find matches in any text, so every failure that is not a service error would count as a
// network failure.
constexpr std::array<std::string_view, 10> kNetworkTexts = {
    "connection refused", "Connection refused", "dns error",    "timed out",    "connect error",
    "network is unreachable", "No route to host", "os error 101", "os error 111", "os error 113"};

// Only a failure that never reached the service can mean the service is unreachable: a service
// error whose text happens to say "timed out" is the service's answer.
bool is_network_failure(const api::GeneralError& failure, const std::string& text) {
    if (failure.api_error()) return false;
    for (auto needle : kNetworkTexts)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

bool is_rate_limit(const api::ZorvApiError& e) {
    const auto code = e.api_error.code;
    // Either sign is enough: one of the listed codes under any HTTP status, or a 429 with any
    // code. An absent http_status simply leaves the decision to the code.
    return code == 1667 || code == 1671 || code == 10368 || (e.http_status && *e.http_status == 429);
}

state::ContainerKey container_key(const MutationJob& job) {
    // Any type other than "workspace" is keyed as a share, so a new container type needs its own
    // case here.
    return job.container_type == "workspace" ? state::ContainerKey::workspace(job.container_id)
                                             : state::ContainerKey::share(job.container_id);
}

// The result is dropped, so callers carry on whether or not the state was stored. The pause in
// handle_mutation_error calls the transition directly because it wants to log the error.
void write_state(MutationProcessor& p, const MutationJob& job, MutationState next) {
    (void)transition_mutation_job_state(p.app, job, std::move(next), now_of(p));
}

}  // namespace

VoidResult processing::write_counted_retry(db::DbConnection& conn, const MutationJob& job, const MutationState& next,
                                           WallTime now) {
    // The caller worked out `next` from the job as loaded, while the count is raised in the row
    // itself. With a stored retry_count of 2, the row ends at 3 beside a Retrying state that also
    // carries 3. An error from either update is returned to the caller.
    return db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        if (auto r = increment_mutation_retry_count(c, job.id, now); !r) return r;
        auto w = walk_update_mutation_job_state(c, job.id, mutation_state_to_json(next), status_category_for_state(next), now);
        if (!w) return tl::unexpected(w.error());
        return {};
    });
}

VoidResult increment_mutation_retry_count(db::DbConnection& conn, std::int32_t id, WallTime now) {
    // The addition is done in SQL on the stored value, not on the possibly older count in a loaded
    // MutationJob.
    auto r = db::exec_changes(conn, "UPDATE mutation_jobs SET retry_count = retry_count + 1, updated_at = ? WHERE id = ?",
                              {db::rfc3339(now), std::to_string(id)});
    // Only a database error is reported. The number of changed rows is ignored, so an id that
    // matches no row still counts as success.
    if (!r) return tl::unexpected(r.error());
    return {};
}

namespace {

// What the user tried, as the history and the failed list say it.
struct Attempt {
    std::string_view verb;                      // "Rename"
    // Empty for deletes, transfers and folder creations, whose history note then carries the verb
    // and the reason alone.
    std::optional<history::LocalIntent> intent;
    std::string_view operation;                 // the transfer-history operation type
};

Attempt attempt_of(const MutationPayload& payload) {
    using history::LocalIntent;
    if (payload.get<MutationPayload::Rename>()) return {"Rename", LocalIntent::Rename, "rename"};
    if (payload.get<MutationPayload::Move>()) return {"Move", LocalIntent::Move, "move"};
    // A combined rename and move is filed under "rename" in the transfer history, since that row
    // carries the old name.
    if (payload.get<MutationPayload::RenameAndMove>()) return {"Rename and move", LocalIntent::RenameAndMove, "rename"};
    if (payload.get<MutationPayload::Delete>()) return {"Delete", std::nullopt, "delete"};
    if (payload.get<MutationPayload::Transfer>()) return {"Move to another location", std::nullopt, "transfer"};
    // Reached by every variant not tested above, so a new payload variant would be recorded as a
    // folder creation until it gets its own line.
    return {"Folder creation", std::nullopt, "mkdir"};
}

// The change never reached the service, and the next listing puts the service's state back:
// the node's history says so, and so does the transfer history.
void record_failed_change(MutationProcessor& p, const MutationJob& job, const MutationPayload& payload,
                          const std::string& reason) {
    auto conn = mutation_db_connection(p.app);
    // Recording is best effort: fail_mutation_job has already asked for the Failed state, and
    // without a connection only the history entries are missing.
    if (!conn) return;
    const WallTime now = now_of(p);
    const Attempt attempt = attempt_of(payload);
    history::ConflictResolvedData data;
    data.resolution = history::ConflictResolution::KeptRemote;
    data.mutation_job_id = job.id;
    // A rename that fails with an expired login reads "Rename failed: Authentication expired".
    data.note = fmt::format("{} failed: {}", attempt.verb, reason);
    data.local_intent = attempt.intent;
    // Filled only by the two variants that change the name. For a move, a delete, a transfer or a
    // new folder it stays empty, as does data.local_name.
    std::optional<std::string> old_name;
    if (const auto* r = payload.get<MutationPayload::Rename>()) {
        data.local_name = r->new_name;
        old_name = r->old_name;
    } else if (const auto* b = payload.get<MutationPayload::RenameAndMove>()) {
        data.local_name = b->new_name;
        old_name = b->old_name;
    }
    // Written before the early return for deletes below, so a delete with its own transfer row
    // still gets an entry in the node's history.
    history::record_file_history(*conn, build_file_history_target(job.container_type, job.container_id, job.node_type, job.node_id),
                                 history::Origin::Local, data, now);
    // A delete recorded here settles its own row.
    if (const auto* del = payload.get<MutationPayload::Delete>(); del && del->history_id) return;
    // Tested separately so that at most one of the two container ids is set. A type that is
    // neither leaves both empty.
    const bool ws = job.container_type == "workspace", sh = job.container_type == "share";
    auto row = db::new_transfer_history_row("upload", "failed", mutation_node_name(*conn, job), 0,
                                            ws ? std::optional(job.container_id) : std::nullopt,
                                            sh ? std::optional(job.container_id) : std::nullopt, reason,
                                            std::string(attempt.operation), old_name, now);
    row = db::with_transfer_history_node(std::move(row), job.node_id, job.node_type);
    if (auto inserted = db::insert_transfer_history(std::move(row), *conn); !inserted)
        logger.warn("Failed to record the failed change in the transfer history", {{"error", inserted.error().message}});
}

}  // namespace

// Tries the payload first, then the node's table, then the transfer history, and gives an empty
// string when none has a name. For a rename the result is the name the user wanted, even if the
// change failed. A payload that does not parse just moves on to the tables.
std::string mutation_node_name(db::DbConnection& conn, const MutationJob& job) {
    if (auto payload = parse_mutation_payload(job.payload_json)) {
        if (const auto* r = payload->get<MutationPayload::Rename>()) return r->new_name;
        if (const auto* b = payload->get<MutationPayload::RenameAndMove>()) return b->new_name;
        if (const auto* m = payload->get<MutationPayload::Mkdir>()) return m->name;
    }
    const bool share = job.container_type == "share";
    // The job's node id may be the service's id or the local one, so both columns are compared.
    // Numbering the placeholder ?1 lets the single bound value serve both.
    const std::string sql =
        job.node_type == "folder"
            ? fmt::format("SELECT name FROM {} WHERE server_folder_id = ?1 OR folder_id = ?1 LIMIT 1",
                          share ? "share_folders" : "workspace_folders")
            : fmt::format("SELECT name FROM {} WHERE server_file_id = ?1 OR file_id = ?1 LIMIT 1",
                          share ? "share_files" : "workspace_files");
    auto row = db::lookup_row(conn, sql, {job.node_id}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    // A failed query and a missing row are treated alike: both go on to the lookup below.
    if (row && *row) return **row;
    // Gone here (a delete): the name the delete recorded.
    auto named = db::lookup_row(conn,
                                "SELECT file_name FROM transfer_history WHERE id = (SELECT json_extract(payload_json, "
                                "'$.Delete.history_id') FROM mutation_jobs WHERE id = ?)",
                                {std::to_string(job.id)}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    // For a variant other than Delete, json_extract yields NULL, no row equals it, and the result
    // is the empty string.
    return named && *named ? **named : std::string();
}

void fail_mutation_job(MutationProcessor& p, const MutationJob& job, const std::string& reason) {
    // A payload that cannot be parsed does not stop the job from failing. It only skips the steps
    // that need the payload: the delete's row, the history entries and the transfer's uploads.
    auto payload = parse_mutation_payload(job.payload_json);
    if (payload)
        if (const auto* del = payload->get<MutationPayload::Delete>(); del && del->history_id)
            settle_delete_transfer_history(p.app, del->history_id, "failed", reason);
    write_state(p, job, MutationState{MutationState::Failed{reason}});
    if (payload) record_failed_change(p, job, *payload, reason);
    // What the move carried waits for a binding that will not come: it goes up at the old place.
    if (payload && payload->get<MutationPayload::Transfer>())
        if (auto conn = mutation_db_connection(p.app); conn && settle_failed_transfer(*conn, job.id, now_of(p)) > 0)
            p.app.state->wake_upload_processor();
    // Sent after the state and the history are written, so a listener that reads them back on the
    // event finds the failure.
    emit(p, "sync-status-changed");
    emit(p, "transfer-history-changed");
    // Decided by the job's column rather than the payload, so the cascade still runs for a folder
    // creation whose payload did not parse.
    if (job.mutation_type != "mkdir") return;
    auto conn = mutation_db_connection(p.app);
    if (!conn) return;
    cascade_failed_mkdir(*conn, job.container_type, job.node_id, now_of(p));
}

namespace {

// A send put back without counting a retry is still a send: past this many, the cause is taken
// to persist and the job fails.
constexpr std::int32_t kMaxRequeues = 10;

// Counts one uncounted requeue; false when the job has used them up (and is failed here).
bool requeue_allowed(MutationProcessor& p, const MutationJob& job, const std::string& text) {
    auto conn = mutation_db_connection(p.app);
    if (!conn) return true;
    // Raising and reading the count in one statement means the value tested below is the one this
    // call produced.
    auto counted = db::lookup_row(*conn, "UPDATE mutation_jobs SET requeue_count = requeue_count + 1 WHERE id = ? "
                                         "RETURNING requeue_count",
                                  {std::to_string(job.id)}, [](SQLite::Statement& s) { return db::RowReader(s).i32(); });
    // With a limit of 10, counts 1 to 9 let the job go back and the tenth requeue fails it. A
    // query error or a missing row also allows the requeue, so a database problem does not by
    // itself fail the job.
    if (!counted || !*counted || **counted < kMaxRequeues) return true;
    // Let go first, because fail_mutation_job takes connections of its own.
    conn.reset();
    logger.error("Mutation requeued too often, marking as failed", {{"job_id", job.id}, {"requeues", **counted}});
    fail_mutation_job(p, job, "Max retries exceeded: " + text);
    return false;
}

}  // namespace

// The first matching cause settles the job, so the order of the checks matters. `failure` is taken
// by value and lives in the coroutine across the token refresh; `p` and `job` are references that
// the caller must keep alive until the task ends.
rt::Task<void> handle_mutation_error(MutationProcessor& p, const MutationJob& job, api::GeneralError failure) {
    const std::string text = failure.text();
    logger.warn("Mutation step error", {{"job_id", job.id}, {"error", text}});
    const api::ZorvApiError* service = failure.api_error();

    if (service)
        if (auto kind = api::billing_error_kind_from_code(service->api_error.code)) {
            logger.warn("Mutation failed due to billing error", {{"job_id", job.id}, {"kind", api::billing_error_kind_name(*kind)}});
            // Marked before the job is failed. The turn asks container_state before each dispatch,
            // so the container's other jobs are held back rather than sent into the same error.
            p.app.state->container_state.set_container_billing_error(container_key(job),
                                                                     api::BillingError{*kind, service->api_error.text});
            fail_mutation_job(p, job, text);
            co_return;
        }

    if (service && api::is_auth_failure_code(service->api_error.code)) {
        logger.warn("Mutation failed due to auth error, attempting token refresh", {{"job_id", job.id}});
        const auto session = p.app.state->get_auth_session();
        std::string token = session ? session->access_token : std::string();
        // Stays Failed when no refresh callback is set. That outcome matches neither case below,
        // so the failure goes on to the later checks and can still end as a counted retry.
        auto outcome = authorization::RefreshOutcome::Failed;
        if (p.services.refresh_auth) {
            auto refresh = p.services.refresh_auth(std::move(token));
            outcome = co_await std::move(refresh);
        }
        if (outcome == authorization::RefreshOutcome::Refreshed || outcome == authorization::RefreshOutcome::AlreadyRefreshed) {
            // On false the job has already been failed inside the call. Writing Pending after that
            // would bring it back to life.
            if (!requeue_allowed(p, job, text)) co_return;
            logger.info("Token refreshed, mutation will retry next cycle", {{"job_id", job.id}});
            write_state(p, job, MutationState{MutationState::Pending{}});
            co_return;
        }
        if (outcome == authorization::RefreshOutcome::AuthExpired) {
            fail_mutation_job(p, job, "Authentication expired");
            co_return;
        }
    }

    if (is_network_failure(failure, text)) {
        if (!requeue_allowed(p, job, text)) co_return;
        // This affects the whole queue: while the flag is false, each turn moves the active jobs
        // to paused and ends without sending.
        p.connectivity->online.store(false);
        // The monitor may restore the flag before the next turn; the mark still brings the job back.
        p.offline_mark->store(true);
        if (auto paused = transition_mutation_job_state(p.app, job, MutationState{MutationState::Paused{}}, now_of(p)); !paused)
            logger.error("Failed to pause mutation job", {{"job_id", job.id}, {"error", paused.error().message}});
        co_return;
    }

    if (service && is_rate_limit(*service)) {
        if (!requeue_allowed(p, job, text)) co_return;
        // A rate-limit code without a 429 asks the same as a 429: every caller slows down.
        if (!service->http_status || *service->http_status != 429)
            if (auto ctx = api::current_api_context()) api::handle_rate_limited_response(*ctx, 429, {});
        logger.warn("Mutation rate limited \u2014 requeued, dispatch paused globally", {{"job_id", job.id}});
        // Back to Pending without touching retry_count; only requeue_count went up. The next
        // dispatch waits for the rate limit to pass and for the debounce to run out.
        write_state(p, job, MutationState{MutationState::Pending{}});
        co_return;
    }

    // Tested after the login and rate-limit checks, so a failure they settle is requeued even if
    // this test would also call it permanent.
    if (service && authorization::is_permanent_api_error(*service)) {
        logger.warn("Mutation failed with non-retryable API error", {{"job_id", job.id}, {"error_code", service->api_error.code}});
        fail_mutation_job(p, job, text);
        co_return;
    }

    // n is the number of the attempt that just failed. With max_retries 3, a retry_count of 0 or 1
    // gives n = 1 or 2 and another try, while 2 gives n = 3 and the job fails. Start-up recovery
    // applies the same bound.
    const std::int32_t n = job.retry_count + 1;
    if (n < job.max_retries) {
        // The n stored in Retrying also sets the wait: the turn doubles the base backoff n times
        // up to the cap, so n = 2 waits four times the base if the cap allows it. Without a
        // connection nothing is written here.
        if (auto conn = mutation_db_connection(p.app))
            (void)write_counted_retry(*conn, job, MutationState{MutationState::Retrying{text, n}}, now_of(p));
        co_return;
    }
    logger.error("Max retries exceeded for mutation, marking as failed", {{"job_id", job.id}, {"retries", n}});
    fail_mutation_job(p, job, "Max retries exceeded: " + text);
}

}  // namespace quilta::mutations
