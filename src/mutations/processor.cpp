#include "mutations/processor.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "json/time.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/temp_id.hpp"
#include "quilta/storage/folder_list.hpp"
#include "quilta/api/rate_limit.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"

namespace quilta::mutations {

namespace {

const log::Logger logger("quilta_desktop_lib::mutations::processor");

constexpr std::string_view kInterrupted = "Interrupted before the outcome was recorded";
constexpr std::string_view kHeldHere = "The folder was made here again and is in use";
constexpr std::array<std::string_view, 10> kNetworkTexts = {
    "connection refused", "Connection refused", "dns error",    "timed out",    "connect error",
    "network is unreachable", "No route to host", "os error 101", "os error 111", "os error 113"};


WallTime now_of(const MutationProcessor& p) { return p.app.state->clock().wall_now(); }

api::GeneralError general(const Error& e) { return api::GeneralError(e.message); }

void emit(const MutationProcessor& p, std::string_view event) {
    if (p.app.emit) p.app.emit(event);
}

void at(const MutationProcessor& p, std::string_view point, const MutationJob& job) {
    if (p.config.at) p.config.at(point, job);
}

std::optional<WallTime> read_time(std::string_view text) {
    auto parsed = parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    return parsed->time_point();
}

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
    return code == 1667 || code == 1671 || code == 10368 || (e.http_status && *e.http_status == 429);
}

state::ContainerKey container_key(const MutationJob& job) {
    return job.container_type == "workspace" ? state::ContainerKey::workspace(job.container_id)
                                             : state::ContainerKey::share(job.container_id);
}

void write_state(MutationProcessor& p, const MutationJob& job, MutationState next) {
    (void)transition_mutation_job_state(p.app, job, std::move(next), now_of(p));
}

// The count and the state that holds it change together.
VoidResult write_counted_retry(db::DbConnection& conn, const MutationJob& job, const MutationState& next, WallTime now) {
    return db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        if (auto r = increment_mutation_retry_count(c, job.id, now); !r) return r;
        auto w = walk_update_mutation_job_state(c, job.id, mutation_state_to_json(next), status_category_for_state(next), now);
        if (!w) return tl::unexpected(w.error());
        return {};
    });
}

// The claim: Executing, only while the row is still as loaded (a fold or a delete in between
// makes the job wait a turn rather than send what the user no longer wants).
Result<bool> claim_job(db::DbConnection& conn, MutationJob& job, WallTime now) {
    const std::string executing = mutation_state_to_json(MutationState{MutationState::Executing{}});
    const std::string stamp = db::rfc3339(now);
    // A row loaded active stays active: leaving the category out of the update spares a write of
    // its index page, and the comparison with the row as loaded takes the category in instead.
    const bool active = job.status_category == "active";
    auto changed = db::exec_changes(conn,
                                    active ? "UPDATE mutation_jobs SET state_json = ?, updated_at = ? "
                                             "WHERE id = ? AND state_json = ? AND payload_json = ? AND updated_at = ? "
                                             "AND node_id = ? AND status_category = 'active'"
                                           : "UPDATE mutation_jobs SET state_json = ?, status_category = 'active', updated_at = ? "
                                             "WHERE id = ? AND state_json = ? AND payload_json = ? AND updated_at = ? AND node_id = ?",
                                    {executing, stamp, std::to_string(job.id), job.state_json, job.payload_json,
                                     job.updated_at, job.node_id});
    if (!changed) return tl::unexpected(changed.error());
    if (*changed == 0) return false;
    job.state_json = executing;
    job.status_category = "active";
    job.updated_at = stamp;
    return true;
}

struct Success {
    std::optional<storage::CreatedFolder> created;  // Mkdir
    // The folder was removed here while it was being created, and the answer is provably the
    // folder this request made (not one that existed before, nothing in it).
    bool made_by_request = false;
    bool transferred = false;
    bool deferred = false;  // not pushed: to be sent again
};

const char* folder_table(const MutationJob& job) {
    return job.container_type == "share" ? "share_folders" : "workspace_folders";
}

// Whether the folder row and the creation job are both still here.
bool creation_still_wanted(MutationProcessor& p, const MutationJob& job, const MutationPayload::Mkdir& mkdir) {
    auto conn = mutation_db_connection(p.app);
    if (!conn) return true;
    auto job_row = db::lookup_row(*conn, "SELECT id FROM mutation_jobs WHERE id = ?", {std::to_string(job.id)},
                                  [](SQLite::Statement& s) { return db::RowReader(s).i32(); });
    auto row = db::lookup_row(*conn, std::string("SELECT folder_id FROM ") + folder_table(job) + " WHERE folder_id = ?",
                              {mkdir.temp_id}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    return !job_row || !row || (*job_row && *row);
}

// The service answers createfolder with a same-named folder that already exists, so the answer
// alone does not show that this request made it: only a folder created no earlier than the
// request was sent and still empty is taken as ours.
rt::Task<bool> made_by_this_request(const std::string& token, const storage::ContainerRef& container,
                                    const storage::CreatedFolder& made, WallTime sent_at) {
    const auto created = parse_utc_time(made.created);
    if (!created || created->seconds < std::chrono::floor<std::chrono::seconds>(sent_at)) co_return false;
    storage::ListingBreaker breaker;
    auto listed = storage::folder_list(container, token, made.id, breaker);
    auto listing = co_await std::move(listed);
    co_return listing && listing->files.empty() && listing->folders.empty();
}

// A local folder that holds the service's folder, or that the service will answer with it (the
// same name under the same parent, made here again).
Result<bool> folder_in_use_here(db::DbConnection& c, const MutationJob& job, const MutationPayload::Mkdir& mkdir,
                                std::string_view real_id) {
    const std::string parent = mkdir.parent_id == "root" ? job.container_id : mkdir.parent_id;
    auto row = db::lookup_row(c,
                              std::string("SELECT folder_id FROM ") + folder_table(job) +
                                  " WHERE server_folder_id = ? OR folder_id = ? OR (parent = ? AND name = ?) LIMIT 1",
                              {real_id, real_id, parent, mkdir.name},
                              [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    if (!row) return tl::unexpected(row.error());
    return row->has_value();
}

// Everything a success writes, as one transaction: a job killed before it commits is sent
// again and the writes happen once.
VoidResult write_success(MutationProcessor& p, db::DbConnection& conn, const MutationJob& job,
                         const MutationPayload& payload, Success& success, WallTime now) {
    return db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        if (const auto* mkdir = payload.get<MutationPayload::Mkdir>(); mkdir && success.created) {
            const auto& made = *success.created;
            auto job_row = db::lookup_row(c, "SELECT id FROM mutation_jobs WHERE id = ?", {std::to_string(job.id)},
                                          [](SQLite::Statement& s) { return db::RowReader(s).i32(); });
            if (!job_row) return tl::unexpected(job_row.error());
            auto row = db::lookup_row(c, std::string("SELECT folder_id FROM ") + folder_table(job) + " WHERE folder_id = ?",
                                      {mkdir->temp_id}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
            if (!row) return tl::unexpected(row.error());
            if (!*row || !*job_row) {
                // Deleted here while the service created it. Only a folder this request made may
                // go: any other is somebody's, and the next listing brings it back here.
                auto in_use = folder_in_use_here(c, job, *mkdir, made.id);
                if (!in_use) return tl::unexpected(in_use.error());
                if (success.made_by_request && !*in_use) {
                    logger.info("Created folder was deleted locally meanwhile \u2014 queueing its delete",
                                {{"job_id", job.id}, {"real_id", made.id}});
                    auto queued = db::insert_mutation_jobs_row(
                        c, {"delete", job.container_type, job.container_id, "folder", made.id,
                            mutation_payload_to_json(MutationPayload{MutationPayload::Delete{std::nullopt}}),
                            std::string(db::kPendingStateJson), "active", db::rfc3339(now), db::rfc3339(now)});
                    if (!queued) return tl::unexpected(queued.error());
                } else {
                    logger.info("Created folder was deleted locally meanwhile \u2014 leaving the service's folder alone",
                                {{"job_id", job.id}, {"real_id", made.id}});
                }
            } else {
                auto busy = answered_folder_has_queued_change(c, job.container_type, mkdir->temp_id, made.id);
                if (!busy) return tl::unexpected(busy.error());
                if (*busy) {
                    logger.info("Mkdir answered with a folder whose change here has not reached the service \u2014 "
                                "creating it again later",
                                {{"job_id", job.id}, {"real_id", made.id}});
                    success.created.reset();
                    success.deferred = true;
                    const MutationState pending{MutationState::Pending{}};
                    auto written = walk_update_mutation_job_state(c, job.id, mutation_state_to_json(pending),
                                                                  status_category_for_state(pending), now);
                    if (!written) return tl::unexpected(written.error());
                    return {};
                }
                if (auto bound = finalize_mkdir_in_db(c, job.container_type, mkdir->temp_id, made.id, made.version,
                                                      made.created, made.modified, now);
                    !bound)
                    return bound;
            }
        }
        const MutationPayload::Rename* rename = payload.get<MutationPayload::Rename>();
        const MutationPayload::RenameAndMove* both = payload.get<MutationPayload::RenameAndMove>();
        if (rename || both) {
            const std::string& new_name = rename ? rename->new_name : both->new_name;
            const std::string& old_name = rename ? rename->old_name : both->old_name;
            const bool ws = job.container_type == "workspace", sh = job.container_type == "share";
            auto row = db::new_transfer_history_row("upload", "completed", new_name, 0,
                                                    ws ? std::optional(job.container_id) : std::nullopt,
                                                    sh ? std::optional(job.container_id) : std::nullopt, std::nullopt,
                                                    "rename", old_name, now);
            row = db::with_transfer_history_node(std::move(row), job.node_id, job.node_type);
            if (auto inserted = db::insert_transfer_history(std::move(row), c); !inserted) {
                logger.warn("Failed to insert rename transfer history", {{"error", inserted.error().message}});
                if (!c.in_transaction()) return tl::unexpected(inserted.error());
            }
        }
        if (const auto* del = payload.get<MutationPayload::Delete>()) {
            settle_delete_transfer_history_row(c, del->history_id, "completed", std::nullopt, now);
            if (!c.in_transaction()) return fail("The delete's history settlement lost the transaction");
        }
        // A row gone meanwhile is left gone (the update changes nothing).
        const MutationState pushed{MutationState::Pushed{}};
        auto written = walk_update_mutation_job_state(c, job.id, mutation_state_to_json(pushed),
                                                      status_category_for_state(pushed), now);
        if (!written) return tl::unexpected(written.error());
        return {};
    });
}

// After the commit: what others must learn of the success.
rt::Task<void> announce_success(MutationProcessor& p, const MutationJob& job, const MutationPayload& payload,
                                const Success& success) {
    if (payload.get<MutationPayload::Rename>() || payload.get<MutationPayload::RenameAndMove>())
        emit(p, "transfer-history-changed");
    if (const auto* del = payload.get<MutationPayload::Delete>(); del && del->history_id) emit(p, "transfer-history-changed");
    if (const auto* mkdir = payload.get<MutationPayload::Mkdir>(); mkdir && success.created) {
        if (p.upload_wake) p.upload_wake->notify();
        else p.app.state->wake_upload_processor();
        if (p.wake) p.wake->notify();
        if ((job.container_type == "workspace" || job.container_type == "share") && p.services.folder_created)
            p.services.folder_created(job.container_type, mkdir->temp_id);
    }
    if (const auto* transfer = payload.get<MutationPayload::Transfer>(); transfer && success.transferred) {
        if (p.services.notify_filesystem_changed) p.services.notify_filesystem_changed();
        if (transfer->dest_container_type == "share" || transfer->dest_container_type == "workspace") {
            if (p.services.run_targeted_sync) {
                auto dest = p.services.run_targeted_sync(transfer->dest_container_type, transfer->dest_container_id);
                co_await std::move(dest);
                auto source = p.services.run_targeted_sync(job.container_type, job.container_id);
                co_await std::move(source);
            }
        } else {
            logger.warn("Unknown dest container type for post-transfer sync",
                        {{"container_type", transfer->dest_container_type}});
        }
    }
}

bool gone_status(const api::ApiCallError& e) {
    const auto status = e.status();
    return status && (*status == 404 || *status == 410);
}

// A failure to be handed on, or a success (nullopt).
using Step = std::optional<api::GeneralError>;

Step from_call(const api::ApiVoidResult& r) {
    if (r) return std::nullopt;
    return r.error().into_general();
}

}  // namespace

Result<std::optional<std::string>> resolve_server_folder_id(const MutationApp& app, std::string_view container_type,
                                                            std::string_view container_id, std::string_view folder_id) {
    // A folder at the container's top may name the container itself as its parent.
    if (folder_id == "root" || (!container_id.empty() && folder_id == container_id)) return std::optional<std::string>("root");
    auto conn = app.state ? mutation_db_connection(app) : std::nullopt;
    if (!conn) return fail("No DB connection for mkdir parent resolve");
    const char* table = nullptr;
    if (container_type == "share") table = "share_folders";
    else if (container_type == "workspace") table = "workspace_folders";
    else return fail(fmt::format("Unknown container type: {}", container_type));
    auto row = db::lookup_row(*conn, std::string("SELECT server_folder_id FROM ") + table + " WHERE folder_id = ? LIMIT 1",
                              {folder_id}, [](SQLite::Statement& s) { return db::RowReader(s).opt_text(); });
    if (!row) return tl::unexpected(row.error());
    if (!*row) return fail(fmt::format("Parent folder row not found for {}", folder_id));
    const auto& server = **row;
    if (!server || server->empty()) return std::optional<std::string>();
    return std::optional<std::string>(*server);
}

Result<std::int64_t> update_mutation_job_payload(db::DbConnection& conn, std::int32_t id, std::string_view payload_json,
                                                 WallTime now) {
    return db::exec_changes(conn, "UPDATE mutation_jobs SET payload_json = ?, updated_at = ? WHERE (id = ?)",
                            {payload_json, db::rfc3339(now), std::to_string(id)});
}

Result<storage::ContainerRef> parse_job_container(const MutationJob& job) {
    if (job.container_type == "workspace") return storage::ContainerRef::workspace(job.container_id);
    if (job.container_type == "share") return storage::ContainerRef::share(job.container_id);
    return fail(fmt::format("Unknown container type: {}", job.container_type));
}

VoidResult increment_mutation_retry_count(db::DbConnection& conn, std::int32_t id, WallTime now) {
    auto r = db::exec_changes(conn, "UPDATE mutation_jobs SET retry_count = retry_count + 1, updated_at = ? WHERE id = ?",
                              {db::rfc3339(now), std::to_string(id)});
    if (!r) return tl::unexpected(r.error());
    return {};
}

Result<std::int64_t> pause_active_mutation_jobs(db::DbConnection& conn, std::string_view to, WallTime now,
                                                std::string_view from) {
    return db::exec_changes(conn, "UPDATE mutation_jobs SET status_category = ?, updated_at = ? WHERE status_category = ?",
                            {to, db::rfc3339(now), from});
}

Result<std::vector<MutationJob>> load_processable_mutation_jobs(db::DbConnection& conn, std::int32_t after_id,
                                                                std::size_t limit, std::span<const HeldContainer> held) {
    // One category at a time: its index then yields the rows in id order and the read stops at
    // the limit. Both in one read sorted every queued job through a temporary tree at each load.
    // A held container's rows are passed over in the engine, not read, decoded and held one by one.
    std::string sql = std::string("SELECT ") + db::kMutationJobColumns + " FROM mutation_jobs WHERE status_category = ? AND id > ?";
    for (std::size_t i = 0; i < held.size(); ++i) sql += " AND NOT (container_type = ? AND container_id = ?)";
    sql += " ORDER BY id ASC LIMIT ?";
    auto read = [&](const char* category) {
        return db::db_try([&] {
            auto s = conn.prepare(sql);
            int i = 1;
            s->bind(i++, category);
            s->bind(i++, after_id);
            for (const auto& h : held) {
                s->bind(i++, h.type);
                s->bind(i++, h.id);
            }
            s->bind(i++, static_cast<std::int64_t>(limit));
            return db::collect_rows<MutationJob>(*s, db::read_mutation_job_row);
        });
    };
    auto active = read("active");
    if (!active) return active;
    auto retrying = read("retrying");
    if (!retrying) return retrying;
    std::vector<MutationJob> merged;
    merged.reserve(std::min(limit, active->size() + retrying->size()));
    auto a = active->begin(), r = retrying->begin();
    while (merged.size() < limit && (a != active->end() || r != retrying->end())) {
        const bool take_active = r == retrying->end() || (a != active->end() && a->id < r->id);
        merged.push_back(std::move(take_active ? *a++ : *r++));
    }
    return merged;
}

namespace {

// What the user tried, as the history and the failed list say it.
struct Attempt {
    std::string_view verb;                      // "Rename"
    std::optional<history::LocalIntent> intent;
    std::string_view operation;                 // the transfer-history operation type
};

Attempt attempt_of(const MutationPayload& payload) {
    using history::LocalIntent;
    if (payload.get<MutationPayload::Rename>()) return {"Rename", LocalIntent::Rename, "rename"};
    if (payload.get<MutationPayload::Move>()) return {"Move", LocalIntent::Move, "move"};
    if (payload.get<MutationPayload::RenameAndMove>()) return {"Rename and move", LocalIntent::RenameAndMove, "rename"};
    if (payload.get<MutationPayload::Delete>()) return {"Delete", std::nullopt, "delete"};
    if (payload.get<MutationPayload::Transfer>()) return {"Move to another location", std::nullopt, "transfer"};
    return {"Folder creation", std::nullopt, "mkdir"};
}

// The change never reached the service, and the next listing puts the service's state back:
// the node's history says so, and so does the transfer history.
void record_failed_change(MutationProcessor& p, const MutationJob& job, const MutationPayload& payload,
                          const std::string& reason) {
    auto conn = mutation_db_connection(p.app);
    if (!conn) return;
    const WallTime now = now_of(p);
    const Attempt attempt = attempt_of(payload);
    history::ConflictResolvedData data;
    data.resolution = history::ConflictResolution::KeptRemote;
    data.mutation_job_id = job.id;
    data.note = fmt::format("{} failed: {}", attempt.verb, reason);
    data.local_intent = attempt.intent;
    std::optional<std::string> old_name;
    if (const auto* r = payload.get<MutationPayload::Rename>()) {
        data.local_name = r->new_name;
        old_name = r->old_name;
    } else if (const auto* b = payload.get<MutationPayload::RenameAndMove>()) {
        data.local_name = b->new_name;
        old_name = b->old_name;
    }
    history::record_file_history(*conn, build_file_history_target(job.container_type, job.container_id, job.node_type, job.node_id),
                                 history::Origin::Local, data, now);
    // A delete recorded here settles its own row.
    if (const auto* del = payload.get<MutationPayload::Delete>(); del && del->history_id) return;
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

std::string mutation_node_name(db::DbConnection& conn, const MutationJob& job) {
    if (auto payload = parse_mutation_payload(job.payload_json)) {
        if (const auto* r = payload->get<MutationPayload::Rename>()) return r->new_name;
        if (const auto* b = payload->get<MutationPayload::RenameAndMove>()) return b->new_name;
        if (const auto* m = payload->get<MutationPayload::Mkdir>()) return m->name;
    }
    const bool share = job.container_type == "share";
    const std::string sql =
        job.node_type == "folder"
            ? fmt::format("SELECT name FROM {} WHERE server_folder_id = ?1 OR folder_id = ?1 LIMIT 1",
                          share ? "share_folders" : "workspace_folders")
            : fmt::format("SELECT name FROM {} WHERE server_file_id = ?1 OR file_id = ?1 LIMIT 1",
                          share ? "share_files" : "workspace_files");
    auto row = db::lookup_row(conn, sql, {job.node_id}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    if (row && *row) return **row;
    // Gone here (a delete): the name the delete recorded.
    auto named = db::lookup_row(conn,
                                "SELECT file_name FROM transfer_history WHERE id = (SELECT json_extract(payload_json, "
                                "'$.Delete.history_id') FROM mutation_jobs WHERE id = ?)",
                                {std::to_string(job.id)}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    return named && *named ? **named : std::string();
}

void fail_mutation_job(MutationProcessor& p, const MutationJob& job, const std::string& reason) {
    auto payload = parse_mutation_payload(job.payload_json);
    if (payload)
        if (const auto* del = payload->get<MutationPayload::Delete>(); del && del->history_id)
            settle_delete_transfer_history(p.app, del->history_id, "failed", reason);
    write_state(p, job, MutationState{MutationState::Failed{reason}});
    if (payload) record_failed_change(p, job, *payload, reason);
    emit(p, "sync-status-changed");
    emit(p, "transfer-history-changed");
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
    auto counted = db::lookup_row(*conn, "UPDATE mutation_jobs SET requeue_count = requeue_count + 1 WHERE id = ? "
                                         "RETURNING requeue_count",
                                  {std::to_string(job.id)}, [](SQLite::Statement& s) { return db::RowReader(s).i32(); });
    if (!counted || !*counted || **counted < kMaxRequeues) return true;
    conn.reset();
    logger.error("Mutation requeued too often, marking as failed", {{"job_id", job.id}, {"requeues", **counted}});
    fail_mutation_job(p, job, "Max retries exceeded: " + text);
    return false;
}

}  // namespace

rt::Task<void> handle_mutation_error(MutationProcessor& p, const MutationJob& job, api::GeneralError failure) {
    const std::string text = failure.text();
    logger.warn("Mutation step error", {{"job_id", job.id}, {"error", text}});
    const api::ZorvApiError* service = failure.api_error();

    if (service)
        if (auto kind = api::billing_error_kind_from_code(service->api_error.code)) {
            logger.warn("Mutation failed due to billing error", {{"job_id", job.id}, {"kind", api::billing_error_kind_name(*kind)}});
            p.app.state->container_state.set_container_billing_error(container_key(job),
                                                                     api::BillingError{*kind, service->api_error.text});
            fail_mutation_job(p, job, text);
            co_return;
        }

    if (service && api::is_auth_failure_code(service->api_error.code)) {
        logger.warn("Mutation failed due to auth error, attempting token refresh", {{"job_id", job.id}});
        const auto session = p.app.state->get_auth_session();
        std::string token = session ? session->access_token : std::string();
        auto outcome = authorization::RefreshOutcome::Failed;
        if (p.services.refresh_auth) {
            auto refresh = p.services.refresh_auth(std::move(token));
            outcome = co_await std::move(refresh);
        }
        if (outcome == authorization::RefreshOutcome::Refreshed || outcome == authorization::RefreshOutcome::AlreadyRefreshed) {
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
        write_state(p, job, MutationState{MutationState::Pending{}});
        co_return;
    }

    if (service && authorization::is_permanent_api_error(*service)) {
        logger.warn("Mutation failed with non-retryable API error", {{"job_id", job.id}, {"error_code", service->api_error.code}});
        fail_mutation_job(p, job, text);
        co_return;
    }

    const std::int32_t n = job.retry_count + 1;
    if (n < job.max_retries) {
        if (auto conn = mutation_db_connection(p.app))
            (void)write_counted_retry(*conn, job, MutationState{MutationState::Retrying{text, n}}, now_of(p));
        co_return;
    }
    logger.error("Max retries exceeded for mutation, marking as failed", {{"job_id", job.id}, {"retries", n}});
    fail_mutation_job(p, job, "Max retries exceeded: " + text);
}

rt::Task<VoidResult> process_mutation_job(MutationProcessor& p, MutationJob job) {
    auto parsed = parse_mutation_payload(job.payload_json);
    if (!parsed) co_return tl::unexpected(parsed.error());
    MutationPayload payload = std::move(*parsed);
    logger.info("Processing mutation job", {{"job_id", job.id}, {"mutation_type", job.mutation_type},
                                            {"container_type", job.container_type}, {"node_id", job.node_id}});
    const auto dispatched = parse_mutation_state(job.state_json);
    const std::string named_as = job.node_id;

    // A folder created here is named by its temporary id until the service knows it.
    if (job.node_type == "folder" && !payload.get<MutationPayload::Mkdir>() && is_temp_id(job.node_id)) {
        auto resolved = resolve_server_folder_id(p.app, job.container_type, job.container_id, job.node_id);
        if (!resolved) {
            auto handled = handle_mutation_error(p, job, general(resolved.error()));
            co_await std::move(handled);
            co_return VoidResult{};
        }
        if (!*resolved) {
            logger.debug("Deferring folder job: its server_folder_id is not yet populated",
                         {{"job_id", job.id}, {"node_id", job.node_id}});
            co_return VoidResult{};
        }
        auto conn = mutation_db_connection(p.app);
        if (!conn) co_return fail("No DB connection to settle the node id");
        const std::string stamp = db::rfc3339(now_of(p));
        auto stored = db::exec_changes(*conn, "UPDATE mutation_jobs SET node_id = ?, updated_at = ? WHERE id = ? AND node_id = ?",
                                       {**resolved, stamp, std::to_string(job.id), job.node_id});
        if (!stored) co_return tl::unexpected(stored.error());
        if (*stored == 0) co_return VoidResult{};  // changed meanwhile: the next turn sees the new row
        job.node_id = **resolved;
        job.updated_at = stamp;
    }

    // A move into a folder created here waits for it, then carries the service's id.
    std::string* destination = nullptr;
    if (auto* m = std::get_if<MutationPayload::Move>(&payload.value)) destination = &m->new_parent_id;
    if (auto* m = std::get_if<MutationPayload::RenameAndMove>(&payload.value)) destination = &m->new_parent_id;
    if (destination && is_temp_id(*destination)) {
        auto resolved = resolve_server_folder_id(p.app, job.container_type, job.container_id, *destination);
        if (!resolved) {
            auto handled = handle_mutation_error(p, job, general(resolved.error()));
            co_await std::move(handled);
            co_return VoidResult{};
        }
        if (!*resolved) {
            logger.debug("Deferring move: destination server_folder_id not yet populated",
                         {{"job_id", job.id}, {"destination", *destination}});
            co_return VoidResult{};
        }
        *destination = **resolved;
        auto conn = mutation_db_connection(p.app);
        if (!conn) co_return fail("No DB connection to settle move destination");
        const WallTime now = now_of(p);
        const std::string text = mutation_payload_to_json(payload);
        auto updated = update_mutation_job_payload(*conn, job.id, text, now);
        if (!updated) co_return tl::unexpected(updated.error());
        if (*updated == 0) logger.warn("Move destination resolved but the payload row was not updated", {{"job_id", job.id}});
        job.payload_json = text;
        job.updated_at = db::rfc3339(now);
    }

    {
        auto conn = mutation_db_connection(p.app);
        if (!conn) co_return fail("No DB connection");
        auto claimed = claim_job(*conn, job, now_of(p));
        if (!claimed) co_return tl::unexpected(claimed.error());
        if (!*claimed) {
            logger.debug("Mutation job changed since it was loaded \u2014 taking it up next turn", {{"job_id", job.id}});
            co_return VoidResult{};
        }
    }
    at(p, "claimed", job);

    Success success;
    Step failed;
    auto access = [&]() -> Result<std::pair<std::string, storage::ContainerRef>> {
        auto token = p.app.state->require_access_token();
        if (!token) return tl::unexpected(token.error());
        auto container = parse_job_container(job);
        if (!container) return tl::unexpected(container.error());
        return std::make_pair(std::move(*token), std::move(*container));
    };
    const bool note = job.node_type == "note";

    if (const auto* mkdir = payload.get<MutationPayload::Mkdir>()) {
        auto parent = resolve_server_folder_id(p.app, job.container_type, job.container_id, mkdir->parent_id);
        if (!parent) {
            failed = general(parent.error());
        } else if (!*parent) {
            logger.debug("Deferring mkdir: parent server_folder_id not yet populated",
                         {{"job_id", job.id}, {"parent_id", mkdir->parent_id}});
            co_return transition_mutation_job_state(p.app, job, MutationState{MutationState::Pending{}}, now_of(p));
        } else if (auto a = access(); !a) {
            failed = general(a.error());
        } else {
            const WallTime sent_at = now_of(p);
            auto call = storage::create_folder(a->first, a->second, **parent, mkdir->name);
            auto made = co_await std::move(call);
            at(p, "answered", job);
            if (!made) {
                failed = made.error().into_general();
            } else {
                logger.info("Mkdir API succeeded, populating server_folder_id",
                            {{"job_id", job.id}, {"temp_id", mkdir->temp_id}, {"real_id", made->id}});
                if (!creation_still_wanted(p, job, *mkdir)) {
                    auto ours = made_by_this_request(a->first, a->second, *made, sent_at);
                    success.made_by_request = co_await std::move(ours);
                }
                success.created = std::move(*made);
            }
        }
    } else if (const auto* rename = payload.get<MutationPayload::Rename>()) {
        if (auto a = access(); !a) {
            failed = general(a.error());
        } else if (a->second.kind == storage::ContainerKind::Share && note) {
            failed = api::GeneralError("Renaming notes is not supported on shares");
        } else {
            auto call = note ? storage::note_update(a->first, job.container_id, job.node_id, rename->new_name)
                             : storage::rename(a->first, a->second, job.node_id, rename->new_name);
            auto answer = co_await std::move(call);
            at(p, "answered", job);
            failed = from_call(answer);
        }
    } else if (const auto* move = payload.get<MutationPayload::Move>()) {
        if (auto a = access(); !a) {
            failed = general(a.error());
        } else {
            auto call = storage::move_node(a->first, a->second, job.node_id, move->new_parent_id);
            auto answer = co_await std::move(call);
            at(p, "answered", job);
            failed = from_call(answer);
        }
    } else if (const auto* both = payload.get<MutationPayload::RenameAndMove>()) {
        if (note && job.container_type == "share") {
            failed = api::GeneralError("Renaming notes is not supported on shares");
        } else if (auto a = access(); !a) {
            failed = general(a.error());
        } else {
            auto call = storage::move_node(a->first, a->second, job.node_id, both->new_parent_id);
            auto moved = co_await std::move(call);
            failed = from_call(moved);
            if (!failed) {
                at(p, "between", job);
                auto second = note ? storage::note_update(a->first, job.container_id, job.node_id, both->new_name)
                                   : storage::rename(a->first, a->second, job.node_id, both->new_name);
                auto renamed = co_await std::move(second);
                failed = from_call(renamed);
            }
            at(p, "answered", job);
        }
    } else if (payload.get<MutationPayload::Delete>()) {
        bool tombstoned = false, held_here = false;
        if (auto conn = mutation_db_connection(p.app)) {
            auto live = db::has_live_node_tombstone(*conn, {job.container_type, job.container_id, job.node_id}, now_of(p));
            tombstoned = live && *live;
            // Another folder row holding it: a folder made here again under the same name, which
            // the service answered with this one.
            if (job.node_type == "folder") {
                auto bound = db::lookup_row(*conn, std::string("SELECT folder_id FROM ") + folder_table(job) +
                                                       " WHERE server_folder_id = ? AND folder_id <> ? LIMIT 1",
                                            {job.node_id, named_as}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
                held_here = bound && bound->has_value();
            }
        }
        if (held_here) {
            logger.warn("Delete target is a folder in use here again \u2014 not deleting it", {{"job_id", job.id}, {"node_id", job.node_id}});
            fail_mutation_job(p, job, std::string(kHeldHere));
            co_return VoidResult{};
        } else if (tombstoned) {
            logger.info("Delete target is tombstoned as deleted server-side \u2014 skipping the API call",
                        {{"job_id", job.id}, {"node_id", job.node_id}});
        } else if (auto a = access(); !a) {
            failed = general(a.error());
        } else {
            auto call = storage::delete_node(a->first, a->second, job.node_id);
            auto answer = co_await std::move(call);
            at(p, "answered", job);
            if (!answer && answer.error().api() && answer.error().api()->code == 185566) {
                logger.info("Delete target was already deleted server-side \u2014 treating as success",
                            {{"job_id", job.id}, {"node_id", job.node_id}});
            } else {
                failed = from_call(answer);
            }
        }
    } else if (const auto* transfer = payload.get<MutationPayload::Transfer>()) {
        if (auto a = access(); !a) {
            failed = general(a.error());
        } else {
            auto call = storage::transfer(a->first, a->second, job.node_id, transfer->dest_container_id,
                                          transfer->dest_parent_id);
            auto answer = co_await std::move(call);
            at(p, "answered", job);
            if (answer) {
                logger.info("Transfer API succeeded",
                            {{"job_id", job.id}, {"source_container_type", job.container_type},
                             {"source_container_id", job.container_id},
                             {"dest_container_type", transfer->dest_container_type},
                             {"dest_container_id", transfer->dest_container_id}, {"new_node_id", answer->id},
                             {"new_name", answer->name}, {"new_parent", answer->parent}});
                success.transferred = true;
            } else {
                failed = answer.error().into_general();
                // Sent before without a recorded outcome: a node gone from its source was moved then.
                const bool resent = dispatched && !dispatched->is<MutationState::Pending>();
                if (resent && gone_status(answer.error())) {
                    auto ask = storage::node_details(a->first, a->second, job.node_id);
                    auto details = co_await std::move(ask);
                    if (!details && gone_status(details.error())) {
                        logger.info("Transfer source node is gone after an earlier attempt \u2014 treating as transferred",
                                    {{"job_id", job.id}, {"node_id", job.node_id}});
                        failed.reset();
                        success.transferred = true;
                    }
                }
            }
        }
    }

    if (failed) {
        auto handled = handle_mutation_error(p, job, std::move(*failed));
        co_await std::move(handled);
        co_return VoidResult{};
    }

    {
        auto conn = mutation_db_connection(p.app);
        if (!conn) co_return fail(payload.get<MutationPayload::Mkdir>() ? "No DB connection for mkdir finalization"
                                                                       : "No DB connection");
        if (auto written = write_success(p, *conn, job, payload, success, now_of(p)); !written)
            co_return tl::unexpected(written.error());
    }
    if (success.deferred) co_return VoidResult{};
    auto announced = announce_success(p, job, payload, success);
    co_await std::move(announced);
    logger.info("Mutation job pushed, awaiting sync confirmation", {{"job_id", job.id}});
    co_return VoidResult{};
}

void recover_incomplete_mutation_jobs(MutationProcessor& p) {
    logger.info("MutationProcessor: recovering incomplete jobs from previous run");
    std::vector<MutationJob> jobs;
    {
        auto conn = mutation_db_connection(p.app);
        if (!conn) {
            logger.warn("No DB connection for mutation startup recovery");
            return;
        }
        // Jobs a connectivity pause left behind load again; their states stay as they are.
        if (auto back = pause_active_mutation_jobs(*conn, "active", now_of(p), "paused"); !back)
            logger.error("Failed to take paused mutation jobs up on recovery", {{"error", back.error().message}});
        auto loaded = load_incomplete_mutation_jobs(*conn, "active", "retrying", "paused", "pushed");
        if (!loaded) {
            logger.error("Failed to load incomplete mutation jobs for recovery", {{"error", loaded.error().message}});
            return;
        }
        jobs = std::move(*loaded);
    }
    for (const auto& job : jobs) {
        auto state = parse_mutation_state(job.state_json);
        if (!state) {
            logger.error("Failed to parse mutation state on recovery", {{"job_id", job.id}, {"error", state.error().message}});
            continue;
        }
        if (state->is<MutationState::Executing>()) {
            // Its outcome was never recorded: the service may have made the change. Sent again as a
            // counted retry, so a job that kills the program does not rerun at every start.
            logger.info("Requeueing interrupted mutation job on recovery",
                        {{"job_id", job.id}, {"state", mutation_state_log_form(*state)}});
            const std::int32_t n = job.retry_count + 1;
            if (n >= job.max_retries) {
                fail_mutation_job(p, job, "Max retries exceeded: " + std::string(kInterrupted));
                continue;
            }
            auto conn = mutation_db_connection(p.app);
            if (!conn) continue;
            const WallTime now = now_of(p);
            (void)write_counted_retry(*conn, job, MutationState{MutationState::Retrying{std::string(kInterrupted), n}}, now);
        } else if (state->is<MutationState::Paused>()) {
            logger.debug("Paused mutation job taken up on recovery", {{"job_id", job.id}});
        } else if (state->is<MutationState::Retrying>()) {
            logger.debug("Retrying mutation job kept as-is on recovery", {{"job_id", job.id}});
        } else if (state->is<MutationState::Pushed>()) {
            logger.debug("Pushed mutation job kept as-is on recovery", {{"job_id", job.id}});
        } else {
            logger.debug("No special recovery needed for mutation job",
                         {{"job_id", job.id}, {"state", mutation_state_log_form(*state)}});
        }
    }
}

namespace {

std::chrono::seconds backoff_for(std::uint32_t count, const ProcessorConfig& c) {
    std::chrono::seconds b = c.backoff_base;
    for (std::uint32_t i = 0; i < count && b < c.backoff_cap; ++i) b *= 2;
    return std::min(b, c.backoff_cap);
}

// Holds the job while less than `threshold` passed since `updated_at`; the whole seconds left.
std::optional<std::int64_t> held_for(const MutationJob& job, WallTime now, std::chrono::seconds threshold) {
    auto since = read_time(job.updated_at);
    if (!since) return std::nullopt;
    const auto elapsed = now - *since;
    if (elapsed >= threshold) return std::nullopt;
    return threshold.count() - std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

using NodeKey = std::tuple<std::string, std::string, std::string>;

// Whether any of the jobs a turn ran is no longer due (pushed, failed, paused or gone). Jobs that
// all came back due unchanged (moves waiting for their folder) must not turn the queue round at
// once and for ever.
bool some_left_the_queue(MutationProcessor& p, std::span<const std::int32_t> ran) {
    auto conn = mutation_db_connection(p.app);
    if (!conn) return false;
    auto due = db::db_try([&] {
        SQLite::Statement s(conn->db(), "SELECT COUNT(*) FROM mutation_jobs WHERE status_category IN ('active', 'retrying') AND " +
                                            db::in_condition("id", ran.size()));
        int i = 1;
        for (auto id : ran) s.bind(i++, id);
        return s.executeStep() ? s.getColumn(0).getInt64() : std::int64_t{0};
    });
    return due && *due < static_cast<std::int64_t>(ran.size());
}

// Binds a turn to the login it begins under, for the turn's length.
struct LoginBinding {
    explicit LoginBinding(MutationApp& app) : app(app) { app.login = app.state->db_generation(); }
    ~LoginBinding() { app.login.reset(); }
    LoginBinding(const LoginBinding&) = delete;
    LoginBinding& operator=(const LoginBinding&) = delete;
    MutationApp& app;
};

}  // namespace

rt::Task<TurnEnd> run_mutation_turn(MutationProcessor& p) {
    auto& state = *p.app.state;
    LoginBinding bound(p.app);
    if (!mutation_db_connection(p.app)) {
        logger.debug("MutationProcessor idle \u2014 no DB pool");
        co_return TurnEnd::NoDatabase;
    }
    if (!p.connectivity->online.load()) {
        if (auto conn = mutation_db_connection(p.app)) {
            auto paused = pause_active_mutation_jobs(*conn, "paused", now_of(p), "active");
            if (!paused) logger.error("Failed to pause active mutations", {{"error", paused.error().message}});
            else if (*paused > 0) logger.info("Paused active mutations due to connectivity loss", {{"count", *paused}});
            p.offline_mark->store(true);
        }
        co_return TurnEnd::Done;
    }
    if (p.offline_mark->load()) {
        auto conn = mutation_db_connection(p.app);
        auto back = conn ? pause_active_mutation_jobs(*conn, "active", now_of(p), "paused")
                         : Result<std::int64_t>(tl::unexpected(Error("No DB connection")));
        // Kept for the next turn when the statement did not run.
        if (back) p.offline_mark->store(false);
        else logger.warn("Failed to take paused mutation jobs up", {{"error", back.error().message}});
    }
    if (state.cadence.sync_running.load()) {
        logger.debug("MutationProcessor: skipping batch, sync in progress");
        co_return TurnEnd::Done;
    }
    if (auto remaining = api::rate_limit_remaining()) {
        logger.debug("Rate limited \u2014 skipping mutation batch",
                     {{"remaining_secs", std::chrono::duration_cast<std::chrono::seconds>(*remaining).count()}});
        co_return TurnEnd::Done;
    }

    // Held-back jobs do not fill the turn: it reads on until a batch ran or none is left. A job
    // waits while an older job of its node is held back or unsettled, so changes keep their order.
    std::set<NodeKey> waiting;
    // The last job run this turn per node: whether it settled is read only once a newer job of
    // the node comes up, so a turn of distinct nodes reads no row back.
    std::map<NodeKey, std::int32_t> ran_of_node;
    // Found blocked once, a container's jobs are left out of the reads for the rest of the turn.
    std::vector<HeldContainer> held;
    std::vector<std::int32_t> ran_ids;
    std::int32_t after = 0;
    while (ran_ids.size() < p.config.batch_size) {
        std::vector<MutationJob> batch;
        {
            auto conn = mutation_db_connection(p.app);
            if (!conn) {
                logger.debug("MutationProcessor: no DB connection");
                co_return TurnEnd::Done;
            }
            auto loaded = load_processable_mutation_jobs(*conn, after, p.config.batch_size, held);
            if (!loaded) {
                logger.error("Failed to load processable mutation jobs", {{"error", loaded.error().message}});
                co_return TurnEnd::Done;
            }
            batch = std::move(*loaded);
        }
        if (batch.empty()) break;
        for (auto& job : batch) {
            after = job.id;
            if (ran_ids.size() >= p.config.batch_size) break;
            if (auto remaining = api::rate_limit_remaining()) {
                logger.debug("Rate limited \u2014 pausing mutation dispatch for the rest of this batch",
                             {{"remaining_secs", std::chrono::duration_cast<std::chrono::seconds>(*remaining).count()}});
                co_return TurnEnd::Done;
            }
            const HeldContainer container{job.container_type, job.container_id};
            if (std::find(held.begin(), held.end(), container) != held.end()) continue;
            NodeKey key{job.container_type, job.container_id, job.node_id};
            if (auto older = ran_of_node.find(key); older != ran_of_node.end() && !waiting.contains(key)) {
                // Only a settled job lets the node's next job go this turn.
                auto conn = mutation_db_connection(p.app);
                auto row = conn ? db::load_mutation_job_by_id(*conn, older->second)
                                : Result<std::optional<MutationJob>>(tl::unexpected(Error("No DB connection")));
                const bool settled = row && (!*row || (*row)->status_category == "pushed" ||
                                             (*row)->status_category == "failed");
                if (!settled) waiting.insert(key);
            }
            if (waiting.contains(key)) {
                logger.trace("Mutation job waits for an older job of its node", {{"job_id", job.id}});
                continue;
            }
            // A paused or billing-blocked container (or its organisation) sends nothing, as for uploads.
            bool allowed = true;
            if (job.container_type == "share") allowed = state.container_state.is_share_upload_allowed(job.container_id);
            else if (job.container_type == "workspace") allowed = state.container_state.is_workspace_upload_allowed(job.container_id);
            if (!allowed) {
                logger.debug("Skipping mutation \u2014 container state blocked",
                             {{"job_id", job.id}, {"container_type", job.container_type}, {"container_id", job.container_id}});
                held.push_back(container);
                continue;
            }
            const WallTime now = now_of(p);
            auto job_state = parse_mutation_state(job.state_json);
            if (job_state && job_state->is<MutationState::Pending>())
                if (auto left = held_for(job, now, p.config.debounce)) {
                    logger.trace("Mutation job still in debounce period", {{"job_id", job.id}, {"remaining_secs", *left}});
                    waiting.insert(key);
                    continue;
                }
            if (job_state)
                if (const auto* r = std::get_if<MutationState::Retrying>(&job_state->value))
                    if (auto left = held_for(job, now, backoff_for(static_cast<std::uint32_t>(r->retry_count), p.config))) {
                        logger.trace("Mutation job still in backoff", {{"job_id", job.id}, {"remaining_secs", *left}});
                        waiting.insert(key);
                        continue;
                    }
            const std::int32_t id = job.id;
            ran_ids.push_back(id);
            auto run = process_mutation_job(p, std::move(job));
            auto result = co_await std::move(run);
            if (!result) logger.error("Error processing mutation job", {{"job_id", id}, {"error", result.error().message}});
            ran_of_node[std::move(key)] = id;
        }
    }
    co_return ran_ids.size() >= p.config.batch_size && some_left_the_queue(p, ran_ids) ? TurnEnd::FullBatch : TurnEnd::Done;
}

rt::Task<void> mutation_processor_run(std::shared_ptr<MutationProcessor> p, rt::CancellationToken token) {
    logger.info("MutationProcessor starting");
    auto& clock = p->app.state->clock();
    while (!p->app.state->get_db_connection()) {
        logger.debug("MutationProcessor waiting for DB pool...");
        auto pause = clock.sleep_for(p->config.pool_wait, token);
        const bool slept = co_await std::move(pause);
        if (!slept || token.is_cancelled()) {
            logger.info("MutationProcessor stopped before DB pool was ready");
            co_return;
        }
    }
    recover_incomplete_mutation_jobs(*p);
    TurnEnd end = TurnEnd::Done;
    for (;;) {
        // A full batch is followed by the next at once: a bulk change drains at the service's
        // pace, not a batch every few seconds.
        if (end != TurnEnd::FullBatch) {
            auto woken = p->wake->wait(token);
            auto waited = rt::with_timeout(clock, p->config.regular_wait, std::move(woken));
            const std::optional<bool> reason = co_await std::move(waited);
            if (token.is_cancelled()) {
                logger.info("MutationProcessor stopping");
                co_return;
            }
            if (reason) logger.debug("MutationProcessor woken by notify");
            else logger.trace("MutationProcessor poll interval");
        } else if (token.is_cancelled()) {
            logger.info("MutationProcessor stopping");
            co_return;
        }
        auto turn = run_mutation_turn(*p);
        end = co_await std::move(turn);
        if (end == TurnEnd::NoDatabase) {
            auto idle_woken = p->wake->wait(token);
            auto idle = rt::with_timeout(clock, p->config.idle_wait, std::move(idle_woken));
            (void)co_await std::move(idle);
            if (token.is_cancelled()) co_return;
        }
    }
}

}  // namespace quilta::mutations
