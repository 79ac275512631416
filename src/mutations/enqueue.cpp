/*
 * Turns local renames, moves, deletes and cross-container transfers into mutation_jobs rows on the
 * caller's connection. New rows go through insert_job, which first clears the node's pushed jobs;
 * the other outcomes rewrite the payload of a job still waiting, or add no job because there is
 * nothing to send. Some clean-up statements may fail and be passed over, so the functions that run
 * them note beforehand whether the caller holds a transaction and end with an error once it is
 * gone. When a delete job is finished, a separate pair of functions closes the transfer_history
 * row tied to it.
 */
#include "mutations/enqueue.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "db/sql.hpp"
#include "db/temp_ids.hpp"
#include "db/transaction.hpp"
#include "state/app_state.hpp"

namespace quilta::mutations {

namespace {

const log::Logger logger("quilta_desktop_lib::mutations::enqueue");

constexpr std::string_view kTransferHistoryChangedEvent = "transfer-history-changed";

// A dropped failure that took the caller's transaction along ends the writer.
tl::unexpected<Error> lost_error(std::string_view what, const Error& cause) {
    return fail(fmt::format("Failed to {}: the transaction was rolled back: {}", what, cause.message));
}

// A rename, move or both, as the names and parents it carries.
struct Relocation {
    // Each old value comes with its new one: a rename fills the two names, a move the two parents,
    // a combined change all four. An empty pair means that side did not change. The unchecked
    // dereferences in payload_of and first_of rely on this pairing.
    std::optional<std::string> old_name, new_name, old_parent_id, new_parent_id;
};

// Mkdir, Delete and Transfer give none, which is how the fold tells that a payload cannot be
// merged as a relocation.
std::optional<Relocation> relocation_of(const MutationPayload& p) {
    if (const auto* r = p.get<MutationPayload::Rename>()) return Relocation{r->old_name, r->new_name, {}, {}};
    if (const auto* m = p.get<MutationPayload::Move>()) return Relocation{{}, {}, m->old_parent_id, m->new_parent_id};
    if (const auto* b = p.get<MutationPayload::RenameAndMove>())
        return Relocation{b->old_name, b->new_name, b->old_parent_id, b->new_parent_id};
    return std::nullopt;
}

// The inverse of relocation_of. Only the old values are tested and the new ones are dereferenced
// unchecked, so `r` must hold at least one complete pair; with neither, the last line would read
// empty parents.
MutationPayload payload_of(Relocation r) {
    const bool names = r.old_name.has_value(), parents = r.old_parent_id.has_value();
    if (names && parents)
        return {MutationPayload::RenameAndMove{std::move(*r.old_name), std::move(*r.new_name),
                                               std::move(*r.old_parent_id), std::move(*r.new_parent_id)}};
    if (names) return {MutationPayload::Rename{std::move(*r.old_name), std::move(*r.new_name)}};
    return {MutationPayload::Move{std::move(*r.old_parent_id), std::move(*r.new_parent_id)}};
}

// When `a` is empty, `b` must hold a value. The result refers into one of the arguments, so both
// must outlive its use; the fold copies it at once.
template <class T>
const T& first_of(const std::optional<T>& a, const std::optional<T>& b) { return a ? *a : *b; }

// Steps 1 to 4 of the common insert.
VoidResult insert_job(db::DbConnection& conn, std::string_view mutation_type, std::string_view container_type,
                      std::string_view container_id, std::string_view node_type, std::string_view node_id,
                      const MutationPayload& payload, WallTime now) {
    // Built before the first statement because the transaction state is sampled once, in the
    // constructor. Sampled after a failed delete it would find no transaction, and lost() could
    // not report the loss.
    const db::CallerTransaction tx(conn);
    auto removed = db::delete_pushed_mutation_jobs_for_node(conn, node_id);
    if (!removed) {
        // A failed clean-up alone does not stop the insert; the old pushed jobs then simply stay.
        // If it also ended the caller's transaction, going on would commit the new job by itself,
        // apart from the work the caller still expects to undo with it.
        if (tx.lost()) return lost_error("enqueue mutation", removed.error());
    } else if (*removed > 0) {
        logger.info("Deleted superseded pushed mutation jobs before new insert", {{"node_id", node_id}, {"count", *removed}});
    }
    const std::string stamp = db::rfc3339(now);
    // The active category is what the second load in pending_set.cpp and the cancelling deletes
    // below select on. The same stamp is passed twice, so both times of a new row agree.
    auto inserted = db::insert_mutation_jobs_row(
        conn, {std::string(mutation_type), std::string(container_type), std::string(container_id),
               std::string(node_type), std::string(node_id), mutation_payload_to_json(payload),
               std::string(db::kPendingStateJson), "active", stamp, stamp});
    // Unlike the clean-up, a failed insert goes back to the caller whatever became of the
    // transaction, so lost() need not be asked.
    if (!inserted) return tl::unexpected(inserted.error());
    logger.info("Enqueued mutation job", {{"mutation_type", mutation_type},
                                          {"container_type", container_type},
                                          {"container_id", container_id},
                                          {"node_type", node_type},
                                          {"node_id", node_id}});
    return {};
}

// History failures are logged where they happen; only a transaction they took along matters here.
VoidResult record_deleted(db::DbConnection& conn, const db::CallerTransaction& tx, const history::HistoryTarget& target,
                          WallTime now) {
    history::record_file_history(conn, target, history::Origin::Local, history::DeletedData{}, now);
    // Without this test the caller would be told of success although the job row, or the
    // cancellation before it, was undone along with the history entry.
    if (tx.lost()) return fail("Failed to enqueue delete: the transaction was rolled back while recording file history");
    return {};
}

}  // namespace

// Renaming a to b and then b to c folds to a rename from a to c. Renaming a to b and then moving
// from P to Q folds to one RenameAndMove with names a, b and parents P, Q.
std::optional<MutationPayload> fold_mutation_payloads(const MutationPayload& existing, const MutationPayload& incoming) {
    auto next = relocation_of(incoming);
    if (!next) return std::nullopt;
    // The creation has not run yet, so the old values of the change are dropped and the folder is
    // simply created with the final name and parent. Mkdir "a" in P followed by a rename to "b"
    // becomes Mkdir "b" in P. The temp_id must survive, since it ties the job to the local folder.
    if (const auto* mkdir = existing.get<MutationPayload::Mkdir>()) {
        return MutationPayload{MutationPayload::Mkdir{next->new_parent_id.value_or(mkdir->parent_id),
                                                      next->new_name.value_or(mkdir->name), mkdir->temp_id}};
    }
    auto before = relocation_of(existing);
    if (!before) return std::nullopt;
    Relocation folded;
    // One side having an old name is enough, and the pairing then guarantees a new name too. The
    // old name prefers the earlier job, the new name the incoming change; swapping either order
    // would record a step in the middle instead of the whole way.
    if (before->old_name || next->old_name) {
        folded.old_name = first_of(before->old_name, next->old_name);
        folded.new_name = first_of(next->new_name, before->new_name);
    }
    if (before->old_parent_id || next->old_parent_id) {
        folded.old_parent_id = first_of(before->old_parent_id, next->old_parent_id);
        folded.new_parent_id = first_of(next->new_parent_id, before->new_parent_id);
    }
    return payload_of(std::move(folded));
}

VoidResult enqueue_mutation(db::DbConnection& conn, std::string_view mutation_type, std::string_view container_type,
                            std::string_view container_id, std::string_view node_type, std::string_view node_id,
                            const MutationPayload& payload, WallTime now) {
    // Adds a row without looking for a waiting job to fold into. The type and the payload are
    // stored as given, with no check that they match.
    return insert_job(conn, mutation_type, container_type, container_id, node_type, node_id, payload, now);
}

VoidResult enqueue_rename_or_move_mutation(db::DbConnection& conn, std::string_view mutation_type,
                                           std::string_view container_type, std::string_view container_id,
                                           std::string_view node_type, std::string_view node_id,
                                           const MutationPayload& payload, WallTime now) {
    auto insert = [&] {
        return insert_job(conn, mutation_type, container_type, container_id, node_type, node_id, payload, now);
    };
    // Only the newest pending job is considered. When the lookup itself fails the error is
    // returned and no separate job is inserted.
    auto candidate = db::load_latest_pending_mutation_for_node(conn, node_id);
    if (!candidate) return tl::unexpected(candidate.error());
    if (!*candidate) return insert();
    const MutationJob& job = **candidate;
    auto existing = parse_mutation_payload(job.payload_json);
    // An unreadable stored payload is no error here: the old job stays untouched and the change
    // gets its own row. update_pending_mkdir_payload returns the parse error instead.
    if (!existing) return insert();
    auto folded = fold_mutation_payloads(*existing, payload);
    if (!folded) return insert();
    // The fold can change the kind of job, so the type is taken from the folded payload and not
    // from `mutation_type`. A waiting Rename that absorbs a Move must be stored under the type of
    // RenameAndMove, or type and payload would disagree.
    const std::string_view folded_type = mutation_type_of(*folded);
    auto updated = db::update_pending_mutation_payload(conn, job.id, folded_type, mutation_payload_to_json(*folded), now);
    if (!updated) return tl::unexpected(updated.error());
    if (*updated == 0) return insert();  // claimed meanwhile: it runs unchanged
    // On this path the node's pushed jobs stay in place, because only insert_job clears them.
    logger.info("Consolidated mutation into existing pending job", {{"job_id", job.id},
                                                                     {"old_type", job.mutation_type},
                                                                     {"new_type", folded_type},
                                                                     {"node_id", node_id}});
    return {};
}

Result<bool> update_pending_mkdir_payload(db::DbConnection& conn, std::string_view node_id, std::string_view new_name,
                                          std::optional<std::string_view> new_parent_id, WallTime now) {
    auto candidate = db::load_latest_pending_mutation_for_node(conn, node_id);
    if (!candidate) return tl::unexpected(candidate.error());
    // False means that nothing was rewritten and the change is still unrecorded; the caller must
    // not take it for success.
    if (!*candidate) return false;
    const MutationJob& job = **candidate;
    auto payload = parse_mutation_payload(job.payload_json);
    if (!payload) return tl::unexpected(payload.error());
    const auto* mkdir = payload->get<MutationPayload::Mkdir>();
    if (!mkdir) {
        logger.warn("Expected Mkdir payload for temp folder; skipping payload update",
                    {{"job_id", job.id}, {"mutation_type", job.mutation_type}});
        return false;
    }
    // The name is replaced on each call, so a pure move must pass the current name again. Without
    // a new parent the stored one is kept.
    const MutationPayload next{MutationPayload::Mkdir{
        new_parent_id ? std::string(*new_parent_id) : mkdir->parent_id, std::string(new_name), mkdir->temp_id}};
    auto updated = db::update_pending_mutation_payload(conn, job.id, "mkdir", mutation_payload_to_json(next), now);
    if (!updated) return tl::unexpected(updated.error());
    // Zero rows means the job stopped being pending between the lookup and this update; the
    // payload it started with is then left alone.
    return *updated > 0;
}

history::HistoryTarget build_file_history_target(std::string_view container_type, std::string_view container_id,
                                                 std::string_view node_type, std::string_view node_id) {
    history::HistoryTarget t;
    // Anything other than exactly "folder" is treated as a file.
    t.is_folder = node_type == "folder";
    t.local_id = std::string(node_id);
    // Just one of the two container ids is set: "share" fills share_id, and any other container
    // type lands in workspace_id.
    if (container_type == "share") t.share_id = std::string(container_id);
    else t.workspace_id = std::string(container_id);
    return t;
}

VoidResult enqueue_delete_mutation(db::DbConnection& conn, std::string_view container_type,
                                   std::string_view container_id, std::string_view node_type,
                                   std::string_view node_id, WallTime now, std::optional<std::int32_t> history_id) {
    // Covers the tombstone check and the history write as well; insert_job keeps a guard of its
    // own for its clean-up.
    const db::CallerTransaction tx(conn);
    const auto target = build_file_history_target(container_type, container_id, node_type, node_id);
    // A folder under a temporary id whose creation is still waiting needs no request at all, so
    // removing the Mkdir settles the delete. If no row matches, for example because the job was
    // already pushed, control falls through and a Delete is queued like for any other node.
    if (db::is_temp_id(node_id)) {
        auto cancelled = db::exec_changes(conn,
                                          "DELETE FROM mutation_jobs WHERE node_id = ? AND mutation_type = ? AND "
                                          "(status_category = ? OR status_category = ?)",
                                          {node_id, "mkdir", "active", "retrying"});
        if (!cancelled) return tl::unexpected(cancelled.error());
        if (*cancelled > 0) {
            logger.info("Cancelled pending mkdir instead of enqueuing delete", {{"node_id", node_id}});
            return record_deleted(conn, tx, target, now);
        }
    }
    auto tombstoned = db::has_live_node_tombstone(conn, {container_type, container_id, node_id}, now);
    if (!tombstoned) {
        logger.warn("Could not check delete tombstone before enqueue — enqueuing anyway",
                    {{"container_type", container_type},
                     {"container_id", container_id},
                     {"node_id", node_id},
                     {"error", tombstoned.error().message}});
        // The check only saves a needless job, so its failure is logged and the delete is queued
        // anyway. That holds only while the caller's transaction is still there.
        if (tx.lost()) return lost_error("enqueue delete", tombstoned.error());
    } else if (*tombstoned) {
        logger.info("Skipping delete mutation — node is already tombstoned as deleted server-side",
                    {{"container_type", container_type}, {"container_id", container_id}, {"node_id", node_id}});
        return record_deleted(conn, tx, target, now);
    }
    // The job comes before its history entry, so a failed insert leaves no "deleted" entry for a
    // delete that was not queued.
    auto queued = insert_job(conn, "delete", container_type, container_id, node_type, node_id,
                             MutationPayload{MutationPayload::Delete{history_id}}, now);
    if (!queued) return queued;
    return record_deleted(conn, tx, target, now);
}

void settle_delete_transfer_history(const MutationApp& app, std::optional<std::int32_t> history_id,
                                    std::string_view status, std::optional<std::string> error) {
    // A delete without a transfer-history row has nothing to close, and no event is sent for it.
    if (!history_id) return;
    {
        // The inner scope ends the connection's lifetime before the event goes out, so listeners
        // are not called while it is still held here.
        auto conn = mutation_db_connection(app);
        if (!conn) {
            logger.warn("No DB connection to settle delete transfer-history row",
                        {{"history_id", *history_id}, {"status", status}});
            return;
        }
        settle_delete_transfer_history_row(*conn, history_id, status, error, app.state->clock().wall_now());
    }
    // Sent after the update, so that a reader who reloads can find the new status. A failed update
    // is only logged by the row function, so the event goes out then too; without a connection it
    // does not.
    if (app.emit) app.emit(kTransferHistoryChangedEvent);
}

void settle_delete_transfer_history_row(db::DbConnection& conn, std::optional<std::int32_t> history_id,
                                        std::string_view status, const std::optional<std::string>& error,
                                        WallTime now) {
    if (!history_id) return;
    // The binds follow the order of the placeholders. An absent error goes through bind_opt, so
    // the column is written on each call and a message from before does not linger. The time uses
    // micros_z, not the rfc3339 form of the job rows.
    auto updated = db::exec_bound(conn, "UPDATE transfer_history SET status = ?, error_message = ?, updated_at = ? WHERE id = ?",
                                  [&](SQLite::Statement& s) {
                                      s.bind(1, std::string(status));
                                      db::bind_opt(s, 2, error);
                                      s.bind(3, db::micros_z(now));
                                      s.bind(4, *history_id);
                                  });
    if (!updated)
        logger.warn("Failed to settle delete transfer-history row",
                    {{"history_id", *history_id}, {"status", status}, {"error", updated.error().message}});
}

VoidResult enqueue_transfer_mutation(db::DbConnection& conn, std::string_view container_type,
                                     std::string_view container_id, std::string_view node_type,
                                     std::string_view node_id, std::string_view dest_container_type,
                                     std::string_view dest_container_id, std::string_view dest_parent_id,
                                     WallTime now) {
    const db::CallerTransaction tx(conn);
    // Changes queued for the old container lose their point once the node leaves it. Paused jobs
    // go too, unlike in the delete of a temporary folder, which cancels only active and retrying
    // ones.
    auto stale = db::exec_changes(conn,
                                  "DELETE FROM mutation_jobs WHERE node_id = ? AND "
                                  "(status_category = ? OR status_category = ? OR status_category = ?)",
                                  {node_id, "active", "retrying", "paused"});
    if (!stale) {
        // As in insert_job, stale jobs that could not be removed do not hold up the transfer, but
        // a lost transaction does.
        if (tx.lost()) return lost_error("enqueue transfer", stale.error());
    } else if (*stale > 0) {
        logger.info("Cancelled stale mutations before transfer", {{"node_id", node_id}, {"count", *stale}});
    }
    const MutationPayload payload{MutationPayload::Transfer{std::string(dest_container_type),
                                                            std::string(dest_container_id),
                                                            std::string(dest_parent_id)}};
    // This also removes the node's pushed jobs, which the statement above leaves out. The
    // container arguments name the source; the destination exists only in the payload.
    return insert_job(conn, "transfer", container_type, container_id, node_type, node_id, payload, now);
}

}  // namespace quilta::mutations
