/*
 * Decides whether a listed node may overwrite its stored row while a local rename, move or removal
 * of it is pending, and holds helpers for the change test and the strike log. The pending name and
 * parent are each compared with the listed value and with the value the job started from, and the
 * worse outcome decides for the whole node. The verdict goes back to the caller as persist or
 * skip, and into the caller's PendingSet as seen, confirmed or conflicting. A conflict that drops
 * the local change also leaves a history record.
 */
#include "sync/node_sync/guards.hpp"

#include "base/log.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "history/records.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::node_sync");

// Where one listed value stands against a pending job: it already shows the job's target, still
// shows the value from before the job, or shows a third value.
enum class Dimension { Applied, AtBase, ChangedRemotely };

// `new_value` must be set, as it is dereferenced unchecked. For a rename from "a" to "b", a listed
// "b" is Applied, "a" is AtBase and "c" is ChangedRemotely. With no recorded old value the result
// is AtBase, so a missing base alone cannot raise a conflict.
Dimension classify(const std::optional<std::string>& new_value, const std::optional<std::string>& old_value,
                   std::string_view listed) {
    if (*new_value == listed) return Dimension::Applied;
    if (!old_value || *old_value == listed) return Dimension::AtBase;
    return Dimension::ChangedRemotely;
}

// Writes the three sides of the conflict into one history entry: the local intent, the remote
// values that win and the base values the job started from. It needs the job's fields as they were
// when the conflict was found.
void record_conflict(db::DbConnection& conn, const storage::ContainerRef& container, const ListedNode& node,
                     std::string_view listed_parent_id, const mutations::PendingEntry::RenameMove& job) {
    history::ConflictResolvedData data;
    data.resolution = history::ConflictResolution::KeptRemote;
    data.mutation_job_id = job.job_id;
    data.note = node.is_folder ? "This folder was also changed remotely, so your local change was discarded."
                               : "This file was also changed remotely, so your local change was discarded.";
    if (job.new_name && *job.new_name != node.name && (!job.old_name || *job.old_name != node.name))
        data.reasons.push_back(history::ConflictReason::NameChangedRemotely);
    if (job.new_parent_id && *job.new_parent_id != listed_parent_id &&
        (!job.old_parent_id || *job.old_parent_id != listed_parent_id))
        data.reasons.push_back(history::ConflictReason::ParentChangedRemotely);
    // The combined case is tested first; otherwise a job that both renames and moves would be
    // recorded as a plain rename.
    if (job.new_name && job.new_parent_id) data.local_intent = history::LocalIntent::RenameAndMove;
    else if (job.new_name) data.local_intent = history::LocalIntent::Rename;
    else if (job.new_parent_id) data.local_intent = history::LocalIntent::Move;
    data.local_name = job.new_name;
    data.local_parent_id = job.new_parent_id;
    data.remote_name = node.name;
    data.remote_parent_id = std::string(listed_parent_id);
    data.base_name = job.old_name;
    data.base_parent_id = job.old_parent_id;

    history::HistoryTarget target;
    target.local_id = node.id;
    target.server_id = node.id;
    // Only one of the two container ids is set, following the container's kind.
    if (container.kind == storage::ContainerKind::Share) target.share_id = container.id;
    else target.workspace_id = container.id;
    target.is_folder = node.is_folder;
    history::record_file_history(conn, target, history::Origin::Remote, history::ChangeData(std::move(data)));
}

void log_strikes(std::string_view message_head, std::string_view message_tail, std::string_view field,
                 std::string_view container_id, std::string_view noun, std::span<const StrikeRow> rows,
                 std::size_t count) {
    // An empty sweep step logs nothing, so callers may call this unconditionally.
    if (count == 0) return;
    logger.info(std::string(message_head) + std::string(noun) + std::string(message_tail),
                {{"container_id", container_id}, {"count", count}, {std::string(field), join_ids_for_log(rows)}});
}

}  // namespace

ListedNodeDecision reconcile_listed_node_with_pending_job(db::DbConnection& conn, const storage::ContainerRef& container,
                                                          std::string_view listed_parent_id, std::string_view refreshed,
                                                          const ListedNode& node, mutations::PendingSet& pending,
                                                          const RefreshOnlyUpdate& refresh_only) {
    const mutations::PendingEntry* entry = pending.entry_for(node.id);
    if (!entry) return ListedNodeDecision::Persist;
    if (entry->is_removal()) {
        // The listing still shows a node whose removal is pending. Persisting it would bring the
        // node back, so it is only noted as seen and its row is left alone, refreshed stamp
        // included.
        pending.mark_seen(node.id);
        return ListedNodeDecision::Skip;
    }
    // An entry that is not a removal is taken to be a rename or move; the pointer is not checked.
    const auto& job = *entry->rename_move();
    // The flags gather both dimensions. If the new name is already listed but the old parent still
    // is, any_base is set and the job stays unconfirmed until a listing shows both.
    bool any_remote = false, any_base = false;
    if (job.new_name) {
        const Dimension d = classify(job.new_name, job.old_name, node.name);
        any_remote |= d == Dimension::ChangedRemotely;
        any_base |= d == Dimension::AtBase;
    }
    if (job.new_parent_id) {
        const Dimension d = classify(job.new_parent_id, job.old_parent_id, listed_parent_id);
        any_remote |= d == Dimension::ChangedRemotely;
        any_base |= d == Dimension::AtBase;
    }
    const std::string_view kind = node.is_folder ? "folder" : "file";
    // Neither flag set means that each change the job asked for is already in the listing. The
    // stored row keeps its contents and gets only the refreshed stamp.
    if (!any_remote && !any_base) {
        pending.mark_confirmed(job.job_id);
        if (refresh_only) refresh_only(conn, node.id, refreshed);
        return ListedNodeDecision::Skip;
    }
    if (any_remote) {
        // A third value settles the matter only once the job has been pushed. Before that the
        // local change has yet to reach the service, so the code falls through and skips the node
        // like one still at its base.
        if (job.pushed) {
            logger.warn("Three-way conflict: remote changed independently, keeping remote",
                        {{"node_id", node.id}, {"job_id", job.job_id}, {"node_kind", kind}});
            pending.mark_conflict(job.job_id);
            record_conflict(conn, container, node, listed_parent_id, job);
            return ListedNodeDecision::Persist;
        }
        logger.debug("Deferring three-way conflict until its mutation is pushed",
                     {{"node_id", node.id}, {"job_id", job.job_id}, {"node_kind", kind}, {"container", container.word()}});
    }
    // The listing still shows the old value, or the conflict is deferred. Persisting would undo
    // the user's local change, so only the stamp moves, which marks the row as present in this
    // listing. An empty callback is allowed.
    if (refresh_only) refresh_only(conn, node.id, refreshed);
    return ListedNodeDecision::Skip;
}

SnapshotComparison compare_listing_snapshot(std::optional<ListingSnapshot> snapshot, std::string_view version,
                                            std::string_view modified, std::string_view name, std::string_view parent) {
    // A default result means changed, with no sequence to keep; a row not stored yet takes this
    // path.
    if (!snapshot) return {};
    // All four texts must match. A rename with the same version and modified stamp therefore still
    // counts as a change, while a full match hands back the stored change_seq for the caller to
    // keep.
    if (snapshot->version == version && snapshot->modified == modified && snapshot->name == name &&
        snapshot->parent == parent)
        return {false, snapshot->change_seq};
    return {};
}

std::string join_ids_for_log(std::span<const StrikeRow> rows) {
    std::string out;
    for (const auto& r : rows) {
        // Every entry contributes at least its brackets, so `out` is empty only before the first
        // row, even when a name is empty.
        if (!out.empty()) out += ", ";
        out += r.name + "[" + r.id + "]";
    }
    return out;
}

std::vector<std::string> collect_row_id_refs(std::span<const StrikeRow> rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

void log_delete_strikes_cleared(std::string_view container_id, std::string_view noun, std::span<const StrikeRow> rows,
                                std::size_t count) {
    log_strikes("Cleared delete strikes \u2014 ", " reappeared in the listing", "cleared", container_id, noun, rows, count);
}

void log_delete_strike_flagged(std::string_view container_id, std::string_view noun, std::span<const StrikeRow> rows,
                               std::size_t count) {
    log_strikes("Flagged ", " absent from this listing (delete strike 1)", "flagged", container_id, noun, rows, count);
}

Result<std::int64_t> clear_share_folder_strikes(db::DbConnection& conn, std::span<const std::string> folder_ids) {
    // Passing nullopt is what clears the column; a value here would set a strike instead.
    return db::update_share_folders_missing_since_by_folder_id(conn, folder_ids, std::nullopt);
}

Result<std::int64_t> clear_workspace_folder_strikes(db::DbConnection& conn, std::span<const std::string> folder_ids) {
    return db::update_workspace_folders_missing_since_by_folder_id(conn, folder_ids, std::nullopt);
}

}  // namespace quilta::sync
