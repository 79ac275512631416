/*
 * Takes one queued mutation job from its loaded copy to a row marked Pushed. process_mutation_job
 * keeps that copy in step with the database row, because claim_job compares several of its columns
 * and gives the job up for this turn on a difference. Temporary folder ids are swapped for the
 * service's through resolve_server_folder_id before the claim, and a job whose folder has no such
 * id yet waits for a later turn. After the calls, write_success commits the result or
 * handle_mutation_error settles the failure. write_success can still turn a success into a
 * deferral through the shared Success object, and then announce_success is not run.
 */
#include "mutations/processor.hpp"

#include <fmt/format.h>

#include "db/helpers/transfer_history.hpp"
#include "db/sql.hpp"
#include "db/temp_ids.hpp"
#include "db/transaction.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/processor_shared.hpp"
#include "mutations/temp_id.hpp"

// A job's road: its folder ids settled, its claim, the variant's calls, and the outcome written
// in one transaction and then announced.
namespace quilta::mutations {

using namespace processing;

namespace {
constexpr const log::Logger& logger = processor_logger;
}

namespace {

// The claim: Executing, only while the row is still as loaded (a fold or a delete in between
// makes the job wait a turn rather than send what the user no longer wants).
Result<bool> claim_job(db::DbConnection& conn, MutationJob& job, WallTime now) {
    const std::string executing = mutation_state_to_json(MutationState{MutationState::Executing{}});
    // One stamp goes to both the row and the job's copy, so a later comparison on updated_at still
    // finds them equal.
    const std::string stamp = db::rfc3339(now);
    // A row loaded active stays active: leaving the category out of the update spares a write of
    // its index page, and the comparison with the row as loaded takes the category in instead.
    const bool active = job.status_category == "active";
    // The WHERE clause is the lock: the row changes only if its state, payload, stamp and node id
    // are still the loaded ones. If the user's rename is folded into another while this job waits,
    // payload_json differs, no row matches and the count is 0.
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
    // The copy now describes the row as claimed, so code given this job afterwards sees Executing;
    // what the state was before must be read before the claim.
    job.state_json = executing;
    job.status_category = "active";
    job.updated_at = stamp;
    return true;
}

// A local folder that holds the service's folder, or that the service will answer with it (the
// same name under the same parent, made here again).
Result<bool> folder_in_use_here(db::DbConnection& c, const MutationJob& job, const MutationPayload::Mkdir& mkdir,
                                std::string_view real_id) {
    // The payload says "root" for the container's top, while the folder rows are searched with the
    // container's own id as parent. A folder "Docs" under "root" in container c1 is looked up as
    // parent = c1 and name = Docs.
    const std::string parent = mkdir.parent_id == "root" ? job.container_id : mkdir.parent_id;
    // Matching either id column finds a folder bound to the service's id as well as one stored
    // under it directly. Parent and name catch a folder made here again that has no service id
    // yet. One hit is enough, since only existence is asked.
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
    // An immediate transaction takes SQLite's write lock at its start, so no other connection can
    // change the folder and job rows between the lookups below and the writes that depend on them.
    return db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        if (const auto* mkdir = payload.get<MutationPayload::Mkdir>(); mkdir && success.created) {
            const auto& made = *success.created;
            // The job's row is looked up as well as the folder's: if either is gone, the creation
            // is no longer wanted here and the answered folder must not be bound to the temporary
            // id.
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
                // Both conditions guard against deleting somebody's data: the service may have
                // answered with a folder that already existed, and a local folder may already
                // stand for the same one.
                if (success.made_by_request && !*in_use) {
                    logger.info("Created folder was deleted locally meanwhile \u2014 queueing its delete",
                                {{"job_id", job.id}, {"real_id", made.id}});
                    // The delete names the service's id, as the temporary one means nothing there,
                    // and carries no history id, so no transfer history row is settled for it.
                    // Being part of this transaction, it is queued exactly when the rest of the
                    // outcome is committed.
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
                // Binding the temporary folder to a service folder that has a queued change of its
                // own here would mix two folders, so the job goes back to Pending and nothing is
                // bound.
                auto busy = answered_folder_has_queued_change(c, job.container_type, mkdir->temp_id, made.id);
                if (!busy) return tl::unexpected(busy.error());
                if (*busy) {
                    logger.info("Mkdir answered with a folder whose change here has not reached the service \u2014 "
                                "creating it again later",
                                {{"job_id", job.id}, {"real_id", made.id}});
                    // The reference made points into success.created, so it must not be used after
                    // this reset. Clearing created and setting deferred tells
                    // process_mutation_job, which owns this object, that there is nothing to
                    // announce.
                    success.created.reset();
                    success.deferred = true;
                    const MutationState pending{MutationState::Pending{}};
                    auto written = walk_update_mutation_job_state(c, job.id, mutation_state_to_json(pending),
                                                                  status_category_for_state(pending), now);
                    if (!written) return tl::unexpected(written.error());
                    // Returning success here commits the Pending state; an error would give up the
                    // transaction and leave the row Executing. It also skips the Pushed update at
                    // the end, which would overwrite Pending.
                    return {};
                }
                // Runs before the job is marked Pushed and in the same transaction, so no reader
                // finds a pushed creation whose folder still lacks the service's id.
                if (auto bound = finalize_mkdir_in_db(c, job.container_type, mkdir->temp_id, made.id, made.version,
                                                      made.created, made.modified, now);
                    !bound)
                    return bound;
            }
        }
        const MutationPayload::Rename* rename = payload.get<MutationPayload::Rename>();
        const MutationPayload::RenameAndMove* both = payload.get<MutationPayload::RenameAndMove>();
        // A plain move writes no history row; a rename does, whether alone or together with a
        // move.
        if (rename || both) {
            const std::string& new_name = rename ? rename->new_name : both->new_name;
            const std::string& old_name = rename ? rename->old_name : both->old_name;
            // The container's id goes into the workspace or the share column by type, and the
            // other column stays null.
            const bool ws = job.container_type == "workspace", sh = job.container_type == "share";
            auto row = db::new_transfer_history_row("upload", "completed", new_name, 0,
                                                    ws ? std::optional(job.container_id) : std::nullopt,
                                                    sh ? std::optional(job.container_id) : std::nullopt, std::nullopt,
                                                    "rename", old_name, now);
            row = db::with_transfer_history_node(std::move(row), job.node_id, job.node_type);
            if (auto inserted = db::insert_transfer_history(std::move(row), c); !inserted) {
                logger.warn("Failed to insert rename transfer history", {{"error", inserted.error().message}});
                // A failed history row alone does not stop the job from being marked Pushed. Some
                // SQLite errors, such as a full disk, roll back the whole transaction by
                // themselves, though; going on would then write the state outside it, without the
                // writes made before.
                if (!c.in_transaction()) return tl::unexpected(inserted.error());
            }
        }
        if (const auto* del = payload.get<MutationPayload::Delete>()) {
            settle_delete_transfer_history_row(c, del->history_id, "completed", std::nullopt, now);
            // The settlement returns no result that is checked here, so the transaction's own
            // state shows whether the later update would still commit together with it.
            if (!c.in_transaction()) return fail("The delete's history settlement lost the transaction");
        }
        // A row gone meanwhile is left gone (the update changes nothing).
        const MutationState pushed{MutationState::Pushed{}};
        // The row is kept as Pushed instead of being deleted: sync passes must still know of the
        // change until a listing confirms it, and confirm_pending_jobs retires it then. State and
        // category are written together because jobs are selected by category.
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
    // A delete without a history id settled no history row, so there is no change to report.
    if (const auto* del = payload.get<MutationPayload::Delete>(); del && del->history_id) emit(p, "transfer-history-changed");
    if (const auto* mkdir = payload.get<MutationPayload::Mkdir>(); mkdir && success.created) {
        // The processor's own upload signal comes first; without one, the signal held by the
        // application state at this moment is woken.
        if (p.upload_wake) p.upload_wake->notify();
        else p.app.state->wake_upload_processor();
        // Jobs on this folder, or moves into it, may have been deferred for want of its service
        // id. Waking the processor lets them go on without waiting out the regular interval, which
        // is 5 seconds by default.
        if (p.wake) p.wake->notify();
        if ((job.container_type == "workspace" || job.container_type == "share") && p.services.folder_created)
            p.services.folder_created(job.container_type, mkdir->temp_id);
    }
    if (const auto* transfer = payload.get<MutationPayload::Transfer>(); transfer && success.transferred) {
        if (p.services.notify_filesystem_changed) p.services.notify_filesystem_changed();
        if (transfer->dest_container_type == "share" || transfer->dest_container_type == "workspace") {
            // The destination is synced to its end before the source starts, so the moved node can
            // appear in its new container before the old one is listed again. An unknown
            // destination type skips both syncs.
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


}  // namespace

Result<std::optional<std::string>> resolve_server_folder_id(const MutationApp& app, std::string_view container_type,
                                                            std::string_view container_id, std::string_view folder_id) {
    // A folder at the container's top may name the container itself as its parent.
    if (folder_id == "root" || (!container_id.empty() && folder_id == container_id)) return std::optional<std::string>("root");
    // The "root" answer above needs no database, so only real folder ids can fail here for want of
    // a state or connection.
    auto conn = app.state ? mutation_db_connection(app) : std::nullopt;
    if (!conn) return fail("No DB connection for mkdir parent resolve");
    // SQL cannot bind a table name as a parameter, so the name is picked from two literals and any
    // other container type ends in an error.
    const char* table = nullptr;
    if (container_type == "share") table = "share_folders";
    else if (container_type == "workspace") table = "workspace_folders";
    else return fail(fmt::format("Unknown container type: {}", container_type));
    // The result has two layers: the outer is empty when no row exists, the inner when the column
    // is NULL. A missing row is an error, while a row without a service id means "not yet" and
    // makes callers defer the job.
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
    // The new updated_at makes copies loaded earlier stale for claim_job. A caller that goes on
    // with its job must put the same payload text and time into its copy, or its own claim matches
    // no row.
    return db::exec_changes(conn, "UPDATE mutation_jobs SET payload_json = ?, updated_at = ? WHERE (id = ?)",
                            {payload_json, db::rfc3339(now), std::to_string(id)});
}

Result<storage::ContainerRef> parse_job_container(const MutationJob& job) {
    if (job.container_type == "workspace") return storage::ContainerRef::workspace(job.container_id);
    if (job.container_type == "share") return storage::ContainerRef::share(job.container_id);
    return fail(fmt::format("Unknown container type: {}", job.container_type));
}

namespace {

// The calls of the variant the payload names, not started yet: the caller awaits them at once.
rt::Task<Outcome> execute(MutationProcessor& p, const MutationJob& job, const MutationPayload& payload,
                          std::string_view named_as, bool sent_before) {
    // Not a coroutine itself: it hands back the variant's task, which may still refer to the
    // arguments. The job, payload and named_as must therefore outlive the await, and they do as
    // locals of process_mutation_job.
    if (const auto* mkdir = payload.get<MutationPayload::Mkdir>()) return execute_mkdir(p, job, *mkdir);
    if (const auto* rename = payload.get<MutationPayload::Rename>()) return execute_rename(p, job, *rename);
    if (const auto* move = payload.get<MutationPayload::Move>()) return execute_move(p, job, *move);
    if (const auto* both = payload.get<MutationPayload::RenameAndMove>()) return execute_rename_and_move(p, job, *both);
    if (payload.get<MutationPayload::Delete>()) return execute_delete(p, job, named_as);
    // Reached when the five checks above found nothing, which leaves Transfer. A new payload
    // variant needs its own branch before this line, as std::get throws on any other alternative.
    return execute_transfer(p, job, std::get<MutationPayload::Transfer>(payload.value), sent_before);
}

}  // namespace

rt::Task<VoidResult> process_mutation_job(MutationProcessor& p, MutationJob job) {
    // An unreadable payload ends here with an error before anything is written, so the row stays
    // as loaded.
    auto parsed = parse_mutation_payload(job.payload_json);
    if (!parsed) co_return tl::unexpected(parsed.error());
    MutationPayload payload = std::move(*parsed);
    logger.info("Processing mutation job", {{"job_id", job.id}, {"mutation_type", job.mutation_type},
                                            {"container_type", job.container_type}, {"node_id", job.node_id}});
    // Read now because the claim replaces state_json with Executing, which would hide whether the
    // job had been sent before.
    const auto dispatched = parse_mutation_state(job.state_json);
    // Copied before the node id may be replaced below. For a delete of folder T that the service
    // knows as F, the job then names F while execute_delete is still told T.
    const std::string named_as = job.node_id;

    // A folder created here is named by its temporary id until the service knows it.
    if (job.node_type == "folder" && !payload.get<MutationPayload::Mkdir>() && db::is_temp_id(job.node_id)) {
        // An error, such as a missing folder row, is settled like any failed step, while an empty
        // answer leaves the row untouched so that a later turn tries again.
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
        // The old node id in the condition keeps this from overwriting a row whose node was
        // changed after loading.
        auto stored = db::exec_changes(*conn, "UPDATE mutation_jobs SET node_id = ?, updated_at = ? WHERE id = ? AND node_id = ?",
                                       {**resolved, stamp, std::to_string(job.id), job.node_id});
        if (!stored) co_return tl::unexpected(stored.error());
        if (*stored == 0) co_return VoidResult{};  // changed meanwhile: the next turn sees the new row
        // Both fields must follow the row, since claim_job compares node_id and updated_at with
        // it.
        job.node_id = **resolved;
        job.updated_at = stamp;
    }

    // A move into a folder created here waits for it, then carries the service's id.
    std::string* destination = nullptr;
    // The pointer leads into payload, so writing through it rewrites what is serialized below and
    // what execute later sends. The payload must not be moved or replaced while it is in use.
    if (auto* m = std::get_if<MutationPayload::Move>(&payload.value)) destination = &m->new_parent_id;
    if (auto* m = std::get_if<MutationPayload::RenameAndMove>(&payload.value)) destination = &m->new_parent_id;
    if (destination && db::is_temp_id(*destination)) {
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
        // Serialized after the destination was replaced, so the stored text already carries the
        // service's id and a later run does not resolve it again.
        const std::string text = mutation_payload_to_json(payload);
        auto updated = update_mutation_job_payload(*conn, job.id, text, now);
        if (!updated) co_return tl::unexpected(updated.error());
        // No row changed means the job is gone. The warning is enough, because the claim below
        // then matches nothing and ends the turn for this job.
        if (*updated == 0) logger.warn("Move destination resolved but the payload row was not updated", {{"job_id", job.id}});
        job.payload_json = text;
        job.updated_at = db::rfc3339(now);
    }

    {
        // The block releases this connection handle before the requests are awaited, so it is not
        // held while the service answers.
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

    // Any readable state other than Pending counts as sent: a job left Executing gives true, a
    // fresh Pending one false, and so does a state that does not parse. Only the transfer uses it.
    const bool sent_before = dispatched && !dispatched->is<MutationState::Pending>();
    auto run = execute(p, job, payload, named_as, sent_before);
    Outcome outcome = co_await std::move(run);
    // Checked first: a settled outcome carries its final result, so neither the failure handling
    // nor the success writes below may run on top of it.
    if (outcome.settled) co_return std::move(*outcome.settled);
    Success& success = outcome.success;
    Step& failed = outcome.failed;

    if (failed) {
        auto handled = handle_mutation_error(p, job, std::move(*failed));
        co_await std::move(handled);
        co_return VoidResult{};
    }

    {
        // The service has already made the change at this point. An error from here on leaves the
        // row Executing, and the next start turns it into a counted retry.
        auto conn = mutation_db_connection(p.app);
        if (!conn) co_return fail(payload.get<MutationPayload::Mkdir>() ? "No DB connection for mkdir finalization"
                                                                       : "No DB connection");
        if (auto written = write_success(p, *conn, job, payload, success, now_of(p)); !written)
            co_return tl::unexpected(written.error());
    }
    // The row is Pending again, so neither the announcement nor the log line about a pushed job
    // would be true.
    if (success.deferred) co_return VoidResult{};
    auto announced = announce_success(p, job, payload, success);
    co_await std::move(announced);
    logger.info("Mutation job pushed, awaiting sync confirmation", {{"job_id", job.id}});
    co_return VoidResult{};
}

}  // namespace quilta::mutations
