/*
 * Retires local file and folder rows that the service's listings no longer show. A row not
 * refreshed since the pass began is first struck through missing_since; once the strike is old
 * enough it is due, and the service is asked about it before any transaction opens. The answers go
 * into a SweepPlan, and the transaction reloads the rows and checks them against that plan,
 * because they may have changed during the wait. Rows below a deleted folder go with it, unless
 * one of them is protected. Delete ops gather in a sink and reach the caller's list after the
 * transaction succeeds.
 */
#include "sync/node_sync/sweep.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "db/helpers/settings.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "db/temp_ids.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "json/time.hpp"
#include "sync/diff_emit/deletes.hpp"
#include "sync/node_sync/guards.hpp"
#include "sync/node_sync/persist.hpp"
#include "upload/state.hpp"

namespace quilta::sync {
namespace {

using db::DbConnection;

const log::Logger logger("quilta_desktop_lib::sync::sweep");

// Everything in which the workspace and share sweeps differ.
struct SweepTables {
    // The helpers below branch on this field through share(), while the SQL uses the names that
    // follow, so both must describe the same sort of container.
    SweepKind kind;
    // More than a display word: confirm_due_rows also uses it as the first part of the key when it
    // lifts a tombstone.
    const char* word;  // "workspace" or "share"
    // Serves both as the column name in the SQL and as the field name under which the container id
    // is logged.
    const char* container_column;
    const char* files;
    const char* folders;

    bool share() const { return kind == SweepKind::Share; }
    std::string noun(const char* what) const { return fmt::format("{} {}", word, what); }
    storage::ContainerRef container(std::string id) const {
        return share() ? storage::ContainerRef::share(std::move(id)) : storage::ContainerRef::workspace(std::move(id));
    }
};

// The values follow the field order of SweepTables. The column and table names are spliced into
// SQL as they stand, so they have to match the schema exactly.
const SweepTables kWorkspaceSweep{SweepKind::Workspace, "workspace", "workspace_id", "workspace_files", "workspace_folders"};
const SweepTables kShareSweep{SweepKind::Share, "share", "share_id", "share_files", "share_folders"};
// Returns a reference to one of two constants that live as long as the program, so a coroutine may
// hold it across a suspension.
const SweepTables& tables_of(SweepKind kind) { return kind == SweepKind::Share ? kShareSweep : kWorkspaceSweep; }

// An empty part adds nothing, which is how the optional parent condition drops out of the queries
// below. Ids and stamps are bound as parameters instead of being joined in here.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// Candidate rows: not refreshed since `stamp`, optionally only the children of `parent`.
Result<std::vector<SweepRow>> load_sweep_rows(const SweepTables& t, DbConnection& conn, bool folders,
                                              std::string_view container_id, std::string_view stamp,
                                              std::optional<std::string_view> parent = std::nullopt) {
    return db::db_try([&] {
        // The stamp is bound as text, so it must have the same format as the refreshed column for
        // "less than" to mean "earlier". The comparison is strict: a row refreshed exactly at the
        // stamp counts as seen in this pass.
        auto s = conn.prepare(cat({"SELECT ", folders ? "folder_id" : "file_id",
                                   ", name, parent, created, missing_since, seen_in_listing, ",
                                   folders ? "server_folder_id" : "server_file_id", " FROM ",
                                   folders ? t.folders : t.files, " WHERE ", t.container_column, " = ?",
                                   parent ? " AND parent = ?" : "", " AND refreshed < ?"}));
        // The parameter count depends on parent: with one the stamp is parameter 3, without one it
        // is parameter 2, hence the running index.
        int i = 1;
        s->bind(i++, std::string(container_id));
        if (parent) s->bind(i++, std::string(*parent));
        s->bind(i, std::string(stamp));
        // The reads have to keep the order of the SELECT list above. A column added there needs
        // its read at the same place here.
        return db::collect_rows<SweepRow>(*s, [](SQLite::Statement& st) {
            db::RowReader r(st);
            SweepRow row;
            row.node_id = r.text();
            row.name = r.text();
            row.parent = r.text();
            row.created = r.text();
            row.missing_since = r.opt_text();
            row.seen_in_listing = r.boolean();
            row.server_id = r.opt_text();
            return row;
        });
    });
}

// The counterpart of load_sweep_rows among struck rows: it tests refreshed >= stamp where the
// other tests refreshed < stamp. For one stamp a row therefore falls to one side or the other,
// never to both.
Result<std::vector<StrikeRow>> load_reappeared(const SweepTables& t, DbConnection& conn, bool folders,
                                               std::string_view container_id, std::string_view stamp,
                                               std::optional<std::string_view> parent = std::nullopt) {
    return db::db_try([&] {
        auto s = conn.prepare(cat({"SELECT ", folders ? "folder_id" : "file_id", ", name, parent FROM ",
                                   folders ? t.folders : t.files, " WHERE ", t.container_column, " = ?",
                                   parent ? " AND parent = ?" : "", " AND missing_since IS NOT NULL AND refreshed >= ?"}));
        int i = 1;
        s->bind(i++, std::string(container_id));
        if (parent) s->bind(i++, std::string(*parent));
        s->bind(i, std::string(stamp));
        return db::collect_rows<StrikeRow>(*s, [](SQLite::Statement& st) {
            db::RowReader r(st);
            StrikeRow row;
            row.id = r.text();
            row.name = r.text();
            row.parent = r.text();
            return row;
        });
    });
}

// Writes the given value to missing_since, and nullopt takes the strike away. The ids must be
// local row ids of the kind that `folders` selects, as files and folders live in separate tables.
Result<std::int64_t> set_missing(const SweepTables& t, DbConnection& conn, bool folders, std::span<const std::string> ids,
                                 const std::optional<std::string>& value) {
    if (folders)
        return t.share() ? db::update_share_folders_missing_since_by_folder_id(conn, ids, value)
                         : db::update_workspace_folders_missing_since_by_folder_id(conn, ids, value);
    return t.share() ? db::set_share_files_missing_since(conn, ids, value)
                     : db::set_workspace_files_missing_since(conn, ids, value);
}

// Sets strikes with the stamp of the pass. strike() hands over rows that already carry one as well
// as new ones, because partition_stale_candidates returns both in its strike list.
Result<std::int64_t> mark_missing(const SweepTables& t, DbConnection& conn, bool folders, std::span<const std::string> ids,
                                  std::string_view stamp) {
    if (folders)
        return t.share() ? db::mark_share_folders_missing(conn, ids, stamp) : db::mark_workspace_folders_missing(conn, ids, stamp);
    return t.share() ? db::mark_share_files_missing(conn, ids, stamp) : db::mark_workspace_files_missing(conn, ids, stamp);
}

// Gives back the number of rows the database helper reports, which the callers log as the count
// beside the names they asked to delete.
Result<std::int64_t> delete_rows(const SweepTables& t, DbConnection& conn, bool folders, std::span<const std::string> ids) {
    if (folders) return t.share() ? db::delete_share_folders_by_ids(conn, ids) : db::delete_workspace_folders_by_ids(conn, ids);
    return t.share() ? db::delete_share_files_by_ids(conn, ids) : db::delete_workspace_files_by_ids(conn, ids);
}

// Adds the delete ops for one row to the sink, located by parent and name. Both sweep bodies call
// it before delete_rows, while the row and the folders above it are still in the tables.
void emit_delete(const SweepTables& t, stored::PlaceholderOpSink& sink, DbConnection& conn, std::string_view container_id,
                 const ChildRow& row) {
    if (t.share()) emit_share_delete_ops(sink, conn, container_id, row.parent, row.name);
    else emit_workspace_delete_ops(sink, conn, container_id, row.parent, row.name);
}

// Fills `files` and `folders` with what lies below folder_id; the folder itself is added by
// collect_folder_deletes. The returned walk tells whether a protected node was met, and the caller
// must look at that before using the rows.
Result<SubtreeWalk> collect_subtree(const SweepTables& t, DbConnection& conn, std::string_view container_id,
                                    std::string_view folder_id, const NodeIdSet& protected_ids,
                                    std::vector<ChildRow>& files, std::vector<ChildRow>& folders) {
    return t.share() ? collect_share_subtree_rows(conn, container_id, folder_id, protected_ids, files, folders)
                     : collect_workspace_subtree_rows(conn, container_id, folder_id, protected_ids, files, folders);
}

// Copies the id, name and parent into the type the strike logging takes. The braces fill the
// fields by position, so their order matters.
std::vector<StrikeRow> strike_rows(const std::vector<SweepRow>& rows) {
    std::vector<StrikeRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.node_id, r.name, r.parent});
    return out;
}

std::vector<ChildRow> child_rows(const std::vector<SweepRow>& rows) {
    std::vector<ChildRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.node_id, r.name, r.parent});
    return out;
}

// Works for both row types: the requires test picks node_id where the row has such a member, as
// SweepRow does, and falls back to id for ChildRow. The result keeps the order of the rows.
template <class Rows>
std::vector<std::string> ids_of(const Rows& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) {
        if constexpr (requires { r.node_id; }) ids.push_back(r.node_id);
        else ids.push_back(r.id);
    }
    return ids;
}

// Builds the log text for a batch: rows named a.txt and b.txt with ids f1 and f2 give "a.txt[f1],
// b.txt[f2]".
std::string swept_text(const std::vector<ChildRow>& rows) {
    std::string out;
    for (const auto& r : rows) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}[{}]", r.name, r.id);
    }
    return out;
}

// Clears the strikes of rows a listing of this pass showed again.
VoidResult clear_reappeared(const SweepTables& t, DbConnection& conn, bool folders, std::string_view container_id,
                            std::string_view stamp, std::optional<std::string_view> parent) {
    // Without a parent this covers the whole container, with one just that folder's children. A
    // row refreshed in this pass loses its old strike here, so a later absence starts counting
    // from the beginning.
    auto rows = load_reappeared(t, conn, folders, container_id, stamp, parent);
    if (!rows) return tl::unexpected(rows.error());
    // Stops before both the update and the log line, so a pass in which nothing came back leaves
    // no trace in the log.
    if (rows->empty()) return {};
    const auto ids = collect_row_id_refs(*rows);
    if (auto cleared = set_missing(t, conn, folders, ids, std::nullopt); !cleared) return tl::unexpected(cleared.error());
    log_delete_strikes_cleared(container_id, t.noun(folders ? "folders" : "files"), *rows, rows->size());
    return {};
}

// Strikes the strike list; logs the rows that had none before.
VoidResult strike(const SweepTables& t, DbConnection& conn, bool folders, std::string_view container_id,
                  std::string_view stamp, const std::vector<SweepRow>& rows) {
    if (rows.empty()) return {};
    const auto ids = ids_of(rows);
    if (auto marked = mark_missing(t, conn, folders, ids, stamp); !marked) return tl::unexpected(marked.error());
    // Rows struck in an earlier pass but not yet due come through here again on each sweep.
    // Logging just those without missing_since keeps the log to one entry at the start of an
    // absence.
    std::vector<SweepRow> fresh;
    for (const auto& r : rows)
        if (!r.missing_since) fresh.push_back(r);
    log_delete_strike_flagged(container_id, t.noun(folders ? "folders" : "files"), strike_rows(fresh), fresh.size());
    return {};
}

// Writes two records per row, a transfer history entry and a file history entry, both marked with
// the plan's time. with_parent is set by the scoped sweep alone, which then also stores the last
// known parent.
void record_deletes(const SweepTables& t, DbConnection& conn, std::string_view container_id, const std::vector<ChildRow>& rows,
                    bool folders, bool with_parent, db::WallTime now) {
    for (const auto& r : rows) {
        // A remote delete is entered as a completed "download" whose action is "delete". One of
        // the two container arguments is filled and the other is nullopt, according to share().
        auto entry = db::new_transfer_history_row(
            "download", "completed", r.name, 0, t.share() ? std::nullopt : std::optional<std::string>(container_id),
            t.share() ? std::optional<std::string>(container_id) : std::nullopt, std::nullopt, "delete", std::nullopt,
            now);
        (void)db::insert_transfer_history(db::with_transfer_history_node(std::move(entry), r.id, folders ? "folder" : "file"),
                                          conn);
        history::HistoryTarget target;
        target.local_id = r.id;
        if (t.share()) target.share_id = std::string(container_id);
        else target.workspace_id = std::string(container_id);
        target.is_folder = folders;
        history::DeletedData deleted;
        deleted.last_known_name = r.name;
        if (with_parent) deleted.last_known_parent_id = r.parent;
        history::record_file_history(conn, target, history::Origin::Remote, deleted, now);
    }
}

void dedupe_by_id(std::vector<ChildRow>& rows) {
    // insert reports false in `second` for an id already present, so the first row with an id
    // stays and later ones go. For the ids f1, f2, f1 the result is f1, f2, in the order they
    // came.
    std::set<std::string, std::less<>> seen;
    std::erase_if(rows, [&](const ChildRow& r) { return !seen.insert(r.id).second; });
}

// Walks each folder to delete; a folder whose subtree holds a protected node is kept with all
// of it, so deleting it cannot take that local work along.
Result<std::pair<std::vector<ChildRow>, std::vector<ChildRow>>> collect_folder_deletes(
    const SweepTables& t, DbConnection& conn, std::string_view container_id, const std::vector<ChildRow>& folders,
    const NodeIdSet& protected_ids) {
    std::vector<ChildRow> files_out, folders_out;
    for (const auto& folder : folders) {
        // Fresh vectors for each folder, so that what the walk found can be thrown away when the
        // folder turns out to be kept. Filling the output vectors directly would leave its
        // children in the delete list.
        std::vector<ChildRow> files, below;
        auto walk = collect_subtree(t, conn, container_id, folder.id, protected_ids, files, below);
        if (!walk) return tl::unexpected(walk.error());
        // Folders are judged one by one. If folder A holds a protected node, A is kept, but a
        // folder B below it that is due itself and holds none can still be deleted.
        if (walk->passed_protected) {
            logger.info("Keeping a vanished folder whose subtree holds local work",
                        {{"container_id", container_id}, {"folder_id", folder.id}, {"name", folder.name}});
            continue;
        }
        // The folder comes first and its subtree after it. When the input holds both a folder and
        // one of its descendants, the shared rows are appended twice, and removing the repeats is
        // left to the caller.
        folders_out.push_back(folder);
        files_out.insert(files_out.end(), files.begin(), files.end());
        folders_out.insert(folders_out.end(), below.begin(), below.end());
    }
    return std::pair{std::move(files_out), std::move(folders_out)};
}

// Rows the service did not confirm gone keep their strike, pre-flagged ones too.
std::vector<SweepRow> confirmed_deletes(std::vector<SweepRow> rows, const SweepPlan& plan) {
    // Both tests are needed: `checked` still contains vetoed ids, since confirm_due_rows takes out
    // just the undecided ones. A row that became due after the service was asked is not in
    // `checked` either and waits for a later sweep.
    std::erase_if(rows, [&](const SweepRow& r) { return !plan.checked.contains(r.node_id) || plan.vetoed.contains(r.node_id); });
    return rows;
}

// Works out the strike and delete lists anew inside the transaction. plan.listed_parents must
// point to a set here, so this cannot take a plan from the scoped sweep, which does not fill that
// field.
Result<StalePartition> tx_candidates(const SweepTables& t, DbConnection& conn, bool folders, const SweepPlan& plan) {
    auto rows = load_sweep_rows(t, conn, folders, plan.container_id, plan.walk_start);
    if (!rows) return tl::unexpected(rows.error());
    std::erase_if(*rows, [&](const SweepRow& r) {
        // Absence says something only if the parent's listing was stored in this pass. A row under
        // a parent that was not listed is stale by its stamp, yet is neither struck nor deleted.
        return plan.protected_ids.contains(r.node_id) || !plan.listed_parents->contains(r.parent);
    });
    // Uses plan.now, not the clock, so all rows of the transaction are measured against the same
    // moment.
    auto split = partition_stale_candidates(std::move(*rows), plan.now);
    split.deletable = confirmed_deletes(std::move(split.deletable), plan);
    return split;
}

// The service still has the vetoed nodes: their strikes go.
VoidResult clear_vetoed(const SweepTables& t, DbConnection& conn, const SweepPlan& plan) {
    if (plan.vetoed.empty()) return {};
    // The set does not say which ids are files and which are folders, so the whole list is applied
    // to both tables.
    const std::vector<std::string> vetoed(plan.vetoed.begin(), plan.vetoed.end());
    for (const bool folders : {false, true})
        if (auto r = set_missing(t, conn, folders, vetoed, std::nullopt); !r) return tl::unexpected(r.error());
    return {};
}

// Runs the whole-container sweep inside the caller's transaction: clear strikes, set strikes,
// delete, record. Vetoed ids must also be in plan.protected_ids; otherwise the strikes removed in
// the first step would be set again further down, as those rows still have an old refreshed stamp.
VoidResult sweep_body(const SweepTables& t, DbConnection& conn, const SweepPlan& plan, stored::PlaceholderOpSink& sink) {
    const std::string& id = plan.container_id;
    if (auto r = clear_vetoed(t, conn, plan); !r) return r;
    if (auto r = clear_reappeared(t, conn, false, id, plan.walk_start, std::nullopt); !r) return r;
    auto files = tx_candidates(t, conn, false, plan);
    if (!files) return tl::unexpected(files.error());
    if (auto r = strike(t, conn, false, id, plan.walk_start, files->strike); !r) return r;
    const auto file_deletes = child_rows(files->deletable);
    for (const auto& row : file_deletes) emit_delete(t, sink, conn, id, row);
    if (!file_deletes.empty()) {
        // The due files go before the folder walk below, so the walk no longer meets them and they
        // do not appear a second time among the descendant files.
        auto deleted = delete_rows(t, conn, false, ids_of(file_deletes));
        if (!deleted) return tl::unexpected(deleted.error());
        logger.info(fmt::format("Swept stale {} files", t.word),
                    {{"count", *deleted}, {t.container_column, id}, {"swept", swept_text(file_deletes)}});
    }

    if (auto r = clear_reappeared(t, conn, true, id, plan.walk_start, std::nullopt); !r) return r;
    auto folders = tx_candidates(t, conn, true, plan);
    if (!folders) return tl::unexpected(folders.error());
    if (auto r = strike(t, conn, true, id, plan.walk_start, folders->strike); !r) return r;
    // Declared outside the block because the history step at the end needs them, also when no
    // folder was due and both are empty.
    std::vector<ChildRow> descendant_files, swept_folders;
    if (!folders->deletable.empty()) {
        // The protected ids matter twice for folders: tx_candidates has already dropped protected
        // folders, and this walk keeps a folder that merely has a protected node somewhere below
        // it.
        auto collected = collect_folder_deletes(t, conn, id, child_rows(folders->deletable), plan.protected_ids);
        if (!collected) return tl::unexpected(collected.error());
        descendant_files = std::move(collected->first);
        swept_folders = std::move(collected->second);
        // A folder below another deleted folder is reached twice; so are the files below it.
        std::stable_sort(swept_folders.begin(), swept_folders.end(),
                         [](const ChildRow& a, const ChildRow& b) { return a.id < b.id; });
        // unique removes neighbouring duplicates only, so it depends on the sort by id just
        // before. Folders are therefore emitted and deleted in id order.
        swept_folders.erase(std::unique(swept_folders.begin(), swept_folders.end(),
                                        [](const ChildRow& a, const ChildRow& b) { return a.id == b.id; }),
                            swept_folders.end());
        dedupe_by_id(descendant_files);
        // All ops, for files and folders alike, are made before the first of these rows is
        // deleted.
        for (const auto& row : descendant_files) emit_delete(t, sink, conn, id, row);
        for (const auto& row : swept_folders) emit_delete(t, sink, conn, id, row);
        if (!descendant_files.empty()) {
            auto deleted = delete_rows(t, conn, false, ids_of(descendant_files));
            if (!deleted) return tl::unexpected(deleted.error());
            logger.info(fmt::format("Swept descendant files of deleted {} folders", t.word),
                        {{"count", *deleted}, {t.container_column, id}, {"swept", swept_text(descendant_files)}});
        }
        if (!swept_folders.empty()) {
            auto deleted = delete_rows(t, conn, true, ids_of(swept_folders));
            if (!deleted) return tl::unexpected(deleted.error());
            logger.info(fmt::format("Swept stale {} folders", t.word),
                        {{"count", *deleted}, {t.container_column, id}, {"swept", swept_text(swept_folders)}});
        }
    }

    // Joins the files that were due themselves with those that went along with a folder, so that
    // both are recorded alike.
    std::vector<ChildRow> swept_files = file_deletes;
    swept_files.insert(swept_files.end(), descendant_files.begin(), descendant_files.end());
    record_deletes(t, conn, id, swept_files, false, false, plan.now);
    record_deletes(t, conn, id, swept_folders, true, false, plan.now);
    // The anchor moves once for the whole sweep, and just when rows were deleted. A sweep that
    // only set or cleared strikes leaves it where it was.
    if (!swept_files.empty() || !swept_folders.empty()) {
        if (auto bumped = db::bump_sync_anchor(conn); !bumped) return tl::unexpected(bumped.error());
    }
    return {};
}

// The rows of a sweep that are due for deletion, put to the service before the sweep's
// transaction: `plan` learns which may go (`checked`) and which the service still has.
rt::Task<void> confirm_due_rows(const SweepTables& t, state::AppState& app, DbConnection& conn, const std::string& container_id,
                                std::vector<SweepRow> files, std::vector<SweepRow> folders,
                                NodeIdSet protected_ids, const NodeIdSet& listed_parents, SweepPlan& plan) {
    // The candidates are narrowed with the protected ids and listed parents before the service is
    // asked. The caller has to keep listed_parents and plan alive until this task ends, as both
    // are references used by a coroutine.
    SweepCandidates walk(std::move(files), std::move(folders), protected_ids, listed_parents);
    std::vector<SweepRow> candidates;
    while (auto c = walk.next_sweep_candidate()) candidates.push_back(std::move(c->row));
    // Only the deletable half is used. The strike half is dropped, because the transaction loads
    // the rows again and decides on strikes itself.
    const auto preliminary = partition_stale_candidates(std::move(candidates), app.clock().wall_now());
    std::vector<AbsenceCandidate> asked;
    std::map<std::string, std::string, std::less<>> local_of;  // asked id -> row id
    for (const auto& r : preliminary.deletable) {
        // The service is asked about its own id where the row has one. A row with node_id "f1" and
        // server_id "s9" is asked as "s9", and local_of leads from "s9" back to "f1".
        const std::string& asked_id = r.server_id ? *r.server_id : r.node_id;
        asked.push_back({asked_id, r.name, r.parent});
        local_of.emplace(asked_id, r.node_id);
        // Entered under the local row id before the answer is known; undecided ones are taken out
        // again below. confirmed_deletes compares against row ids, so the asked id would not match
        // here.
        plan.checked.insert(r.node_id);
    }
    auto check = confirm_absences_with_server(app, t.container(container_id), std::move(asked));
    const AbsenceOutcome outcome = co_await std::move(check);
    record_sweep_vetoes(conn, container_id, outcome, app.clock().wall_now());
    // Turns an id from the outcome back into a row id and returns an unknown one as it is. The
    // result refers to either the map entry or the argument, so it is valid only as long as those
    // are.
    auto row_id = [&](const std::string& id) -> const std::string& {
        auto it = local_of.find(id);
        return it == local_of.end() ? id : it->second;
    };
    // No answer means no deletion: without its entry in `checked` the row drops out in
    // confirmed_deletes, keeps its strike and can be asked about again in a later sweep.
    for (const auto& id : outcome.undecided) plan.checked.erase(row_id(id));
    for (const auto& [node_id, name] : outcome.vetoed) {
        plan.vetoed.insert(row_id(node_id));
        // The service has it: a delete event's tombstone would refuse the listings that show it.
        (void)db::lift_node_tombstone(conn, {t.word, container_id, node_id});
    }
}

// Runs in three steps: ask the service, complete the plan, sweep in one transaction. The strings
// are owned by the coroutine, but conn, pending, listed_parents and ops are references the caller
// must keep alive until it finishes.
rt::Task<void> sweep_stale_nodes(const SweepTables& t, state::AppState& app, DbConnection& conn, std::string container_id,
                                 std::string walk_start, mutations::PendingSet& pending, const NodeIdSet& listed_parents,
                                 Ops& ops) {
    SweepPlan plan;
    {
        auto files = load_sweep_rows(t, conn, false, container_id, walk_start);
        auto folders = load_sweep_rows(t, conn, true, container_id, walk_start);
        // A failed load counts as no rows of that kind. Nothing of that kind then enters
        // `checked`, so none of its own due rows can pass confirmed_deletes in the transaction.
        auto confirm = confirm_due_rows(t, app, conn, container_id, files ? std::move(*files) : std::vector<SweepRow>{},
                                        folders ? std::move(*folders) : std::vector<SweepRow>{},
                                        collect_sweep_protected_ids(conn, t.kind, container_id, pending), listed_parents,
                                        plan);
        co_await std::move(confirm);
    }
    plan.container_id = container_id;
    plan.walk_start = walk_start;
    // Collected again after the wait, because uploads and pending changes may have started while
    // the service was being asked. The set handed to confirm_due_rows is out of date by now.
    plan.protected_ids = collect_sweep_protected_ids(conn, t.kind, container_id, pending);
    // Keeps vetoed rows from being struck again right after clear_vetoed has cleared them, and
    // keeps a folder whose subtree contains one.
    plan.protected_ids.insert(plan.vetoed.begin(), plan.vetoed.end());
    plan.listed_parents = &listed_parents;
    plan.now = app.clock().wall_now();
    stored::PlaceholderOpSink sink;
    if (auto swept = sweep_stale_nodes_tx(conn, t.kind, plan, sink); !swept) {
        logger.error(fmt::format("Failed to sweep stale {} nodes", t.word),
                     {{t.container_column, container_id}, {"error", swept.error().message}});
        // Leaves without draining the sink, so ops for deletions that did not take effect are not
        // passed on.
        co_return;
    }
    for (auto& op : stored::drain_placeholder_op_sink(sink)) ops.push_back(std::move(op));
}

// The one-folder variant of sweep_body. The query limits the rows to the children of `parent`,
// which takes the place of the listed_parents test, and plan.listed_parents is not read here.
VoidResult scoped_body(const SweepTables& t, DbConnection& conn, std::string_view parent, const SweepPlan& plan,
                       stored::PlaceholderOpSink& sink) {
    const std::string& id = plan.container_id;
    const std::string_view stamp = plan.walk_start;
    if (auto r = clear_vetoed(t, conn, plan); !r) return r;
    if (auto r = clear_reappeared(t, conn, false, id, stamp, parent); !r) return r;
    if (auto r = clear_reappeared(t, conn, true, id, stamp, parent); !r) return r;
    // Index 0 holds files and index 1 folders, matching the loop variable that is also passed on
    // as the `folders` flag. Both kinds are loaded and struck before anything is deleted.
    std::vector<SweepRow> deletable[2];
    for (int folders = 0; folders < 2; ++folders) {
        auto rows = load_sweep_rows(t, conn, folders, id, stamp, parent);
        if (!rows) return tl::unexpected(rows.error());
        // Protected rows are left alone altogether: they are neither struck nor considered for
        // deletion, and a strike they already have stays.
        std::erase_if(*rows, [&](const SweepRow& r) { return plan.protected_ids.contains(r.node_id); });
        auto split = partition_stale_candidates(std::move(*rows), plan.now);
        if (auto r = strike(t, conn, folders, id, stamp, split.strike); !r) return r;
        deletable[folders] = confirmed_deletes(std::move(split.deletable), plan);
    }
    std::vector<ChildRow> files = child_rows(deletable[0]);
    std::vector<ChildRow> folders;
    // The folders passed in are all children of the same parent, so none of them lies below
    // another and the lists need no removal of duplicates as in sweep_body.
    auto collected = collect_folder_deletes(t, conn, id, child_rows(deletable[1]), plan.protected_ids);
    if (!collected) return tl::unexpected(collected.error());
    files.insert(files.end(), collected->first.begin(), collected->first.end());
    folders = std::move(collected->second);
    for (const auto& row : files) emit_delete(t, sink, conn, id, row);
    for (const auto& row : folders) emit_delete(t, sink, conn, id, row);
    // Deletes files first and folders second; an empty list is skipped, so it produces neither a
    // statement nor a log line.
    for (int as_folders = 0; as_folders < 2; ++as_folders) {
        const auto& rows = as_folders ? folders : files;
        if (rows.empty()) continue;
        auto deleted = delete_rows(t, conn, as_folders, ids_of(rows));
        if (!deleted) return tl::unexpected(deleted.error());
        logger.info(fmt::format("Swept stale {} {} under folder", t.word, as_folders ? "folders" : "files"),
                    {{"count", *deleted}, {t.container_column, id}, {"parent", parent}, {"swept", swept_text(rows)}});
    }
    // Here the parent is recorded as well, unlike in the whole-container sweep.
    record_deletes(t, conn, id, files, false, true, plan.now);
    record_deletes(t, conn, id, folders, true, true, plan.now);
    if (!files.empty() || !folders.empty()) {
        if (auto bumped = db::bump_sync_anchor(conn); !bumped) return tl::unexpected(bumped.error());
    }
    return {};
}

// A node missing from one folder's listing may only have moved to a folder not listed yet: the
// due ones are put to the service as in the whole-container sweep.
rt::Task<void> sweep_folder_scoped(const SweepTables& t, state::AppState& app, DbConnection& conn, std::string container_id,
                                   std::string server_folder_id, std::string sync_start,
                                   const mutations::PendingSet& pending, Ops& ops) {
    auto resolved = t.share() ? db::load_share_folder_id_by_server_id(conn, container_id, server_folder_id)
                              : db::load_workspace_folder_id_by_server_id(conn, container_id, server_folder_id);
    // The parent column is matched against local folder ids, so the service's id is translated
    // first. Where the lookup yields nothing, the service's id is used as the parent itself.
    const std::string parent = resolved ? *resolved : server_folder_id;
    SweepPlan plan;
    {
        auto files = load_sweep_rows(t, conn, false, container_id, sync_start, parent);
        auto folders = load_sweep_rows(t, conn, true, container_id, sync_start, parent);
        // This set has to outlive the awaited task, which holds it by reference; the await
        // therefore stands in the same block.
        const NodeIdSet listed{parent};
        auto confirm = confirm_due_rows(t, app, conn, container_id, files ? std::move(*files) : std::vector<SweepRow>{},
                                        folders ? std::move(*folders) : std::vector<SweepRow>{},
                                        collect_sweep_protected_ids(conn, t.kind, container_id, pending), listed, plan);
        co_await std::move(confirm);
    }
    plan.container_id = container_id;
    plan.walk_start = sync_start;
    plan.protected_ids = collect_sweep_protected_ids(conn, t.kind, container_id, pending);
    plan.protected_ids.insert(plan.vetoed.begin(), plan.vetoed.end());
    plan.now = app.clock().wall_now();
    stored::PlaceholderOpSink sink;
    // An immediate transaction takes SQLite's write lock before the first read, so no other
    // connection can change the rows between loading and deleting them.
    auto swept = db::run_immediate_transaction(conn, [&](DbConnection& c) { return scoped_body(t, c, parent, plan, sink); });
    if (!swept) {
        logger.error(fmt::format("Failed scoped sweep of {} folder", t.word),
                     {{t.container_column, container_id}, {"parent", parent}, {"error", swept.error().message}});
        co_return;
    }
    for (auto& op : stored::drain_placeholder_op_sink(sink)) ops.push_back(std::move(op));
}

// Holds just what decides whether a struck row makes its container count. The fields are filled in
// the order of the SELECT in load_pending_strikes.
struct StruckRow {
    std::string container, id, created;
    bool seen = false;
};

// Counts unless it is an unseen temporary node not yet 300 s old (or of unreadable age).
bool counts_as_pending_strike(const StruckRow& r, db::WallTime now) {
    // Rows with a regular id, and temporary ones that a listing has shown before, count whatever
    // their age.
    if (!db::is_temp_id(r.id) || r.seen) return true;
    const auto age = whole_seconds_since(r.created, now);
    // An age that cannot be read yields false. For an unseen temporary row, 299 s is still too
    // young and 300 s counts.
    return age && *age >= kUnseenTempAgeSeconds;
}

// Collects the containers that have at least one counting strike among their files or folders. The
// set lists a container once, however many struck rows it has, and returns the ids in sorted
// order.
Ids load_pending_strikes(const SweepTables& t, DbConnection& conn, db::WallTime now) {
    std::set<std::string> containers;
    for (int folders = 0; folders < 2; ++folders) {
        auto rows = db::db_try([&] {
            auto s = conn.prepare(cat({"SELECT ", t.container_column, ", ", folders ? "folder_id" : "file_id",
                                       ", created, seen_in_listing FROM ", folders ? t.folders : t.files,
                                       " WHERE missing_since IS NOT NULL AND missing_since != ?"}));
            // Rows flagged in advance carry this marker instead of the time of a strike and are
            // left out, so they alone do not put a container on the list.
            s->bind(1, std::string(db::DELETE_PREFLAG_SENTINEL));
            return db::collect_rows<StruckRow>(*s, [](SQLite::Statement& st) {
                db::RowReader r(st);
                StruckRow row;
                row.container = r.text();
                row.id = r.text();
                row.created = r.text();
                row.seen = r.boolean();
                return row;
            });
        });
        if (!rows) {
            logger.error(fmt::format("Failed to query {} {} with pending strikes", t.word, folders ? "folders" : "files"),
                         {{"error", rows.error().message}});
            // A failed query for files still lets the folders be examined, and the containers
            // found so far are kept.
            continue;
        }
        for (const auto& r : *rows)
            if (counts_as_pending_strike(r, now)) containers.insert(r.container);
    }
    return Ids(containers.begin(), containers.end());
}

}  // namespace

// Finds the folders that active uploads are adding to in this container, so that a sweep does not
// remove the destination of a running upload. Targets that do not parse, belong to the other sort
// of container or do not add a node are passed over.
std::vector<std::string> load_inflight_upload_parent_ids(DbConnection& conn, SweepKind kind, std::string_view container_id) {
    auto targets = db::load_active_upload_targets(conn);
    if (!targets) return {};
    std::vector<std::string> out;
    for (const auto& text : *targets) {
        auto target = upload::parse_upload_target(text);
        if (!target) continue;
        if (kind == SweepKind::Workspace) {
            const auto* add = target->get<upload::UploadTarget::AddToWorkspace>();
            // An upload with no parent folder names no folder row to protect, so it adds nothing
            // to the list.
            if (add && add->workspace_id == container_id && !add->parent_folder_id.empty())
                out.push_back(add->parent_folder_id);
        } else {
            const auto* add = target->get<upload::UploadTarget::AddToShare>();
            if (add && add->share_id == container_id) out.push_back(add->parent_folder_id);
        }
    }
    return out;
}

// Joins three sources of local work: nodes with pending changes, temporary nodes being uploaded,
// and the target folders of uploads. The result is a snapshot, which is why the sweeps take it
// again after waiting for the service.
NodeIdSet collect_sweep_protected_ids(DbConnection& conn, SweepKind kind, std::string_view container_id,
                                      const mutations::PendingSet& pending) {
    NodeIdSet ids = pending.pending_node_ids;
    for (auto& id : db::load_uploading_temp_ids(conn)) ids.insert(std::move(id));
    for (auto& id : load_inflight_upload_parent_ids(conn, kind, container_id)) ids.insert(std::move(id));
    return ids;
}

// Splits stale rows into those to strike and those due for deletion, and each row ends up in
// exactly one list. It reads no database, so it can run both before the transaction and inside it;
// protected and unlisted rows must be filtered out separately.
StalePartition partition_stale_candidates(std::vector<SweepRow> rows, db::WallTime now) {
    StalePartition out;
    for (auto& row : rows) {
        // An empty missing_since compares unequal to the marker, so an unstruck row is not taken
        // for a flagged one. Flagged rows skip the age test for temporary nodes.
        const bool preflagged = row.missing_since == db::DELETE_PREFLAG_SENTINEL;
        bool guard = true;
        if (!preflagged && db::is_temp_id(row.node_id) && !row.seen_in_listing) {
            const auto age = whole_seconds_since(row.created, now);
            // A new local node that no listing has shown yet may simply not have reached the
            // service. Until it is old enough, or if its creation time cannot be read, it is held
            // back from deletion; it can still be struck.
            guard = age && *age >= kUnseenTempAgeSeconds;
        }
        // A first absence leads to a strike and no more, whatever the row's age, so deletion needs
        // at least one more sweep after this one.
        if (!row.missing_since) {
            out.strike.push_back(std::move(row));
            continue;
        }
        const auto struck_for = whole_seconds_since(*row.missing_since, now);
        // A strike time that cannot be read, like one that is too recent, sends the row back to
        // the strike list instead of to deletion. A strike exactly kStrikeAgeSeconds old is
        // already due.
        if (guard && struck_for && *struck_for >= kStrikeAgeSeconds) out.deletable.push_back(std::move(row));
        else out.strike.push_back(std::move(row));
    }
    return out;
}

// Expects a finished plan: container, stamp, time, listed parents, the service's answers, and
// protected ids that include the vetoed ones. The sink may already hold ops when this fails, so it
// should be drained only on success.
VoidResult sweep_stale_nodes_tx(DbConnection& conn, SweepKind kind, const SweepPlan& plan, stored::PlaceholderOpSink& sink) {
    const SweepTables& t = tables_of(kind);
    return db::run_immediate_transaction(conn, [&](DbConnection& c) { return sweep_body(t, c, plan, sink); });
}

// Moves the strings into the task, while the reference arguments must stay alive until it
// completes. New ops are appended to what `ops` already holds.
rt::Task<void> sweep_stale_workspace_nodes(state::AppState& app, DbConnection& conn, std::string workspace_id,
                                           std::string walk_start, mutations::PendingSet& pending,
                                           const NodeIdSet& listed_parents, Ops& ops) {
    auto sweep = sweep_stale_nodes(kWorkspaceSweep, app, conn, std::move(workspace_id), std::move(walk_start), pending,
                                   listed_parents, ops);
    co_await std::move(sweep);
}

rt::Task<void> sweep_stale_share_nodes(state::AppState& app, DbConnection& conn, std::string share_id,
                                       std::string walk_start, mutations::PendingSet& pending,
                                       const NodeIdSet& listed_parents, Ops& ops) {
    auto sweep = sweep_stale_nodes(kShareSweep, app, conn, std::move(share_id), std::move(walk_start), pending,
                                   listed_parents, ops);
    co_await std::move(sweep);
}

// Takes the service's folder id, not the local one; the translation happens inside. sync_start
// must come from before the listing was stored, or rows that the listing refreshed would look
// stale.
rt::Task<void> sweep_workspace_folder_scoped(state::AppState& app, DbConnection& conn, std::string workspace_id,
                                             std::string server_folder_id, std::string sync_start,
                                             const mutations::PendingSet& pending, Ops& ops) {
    auto sweep = sweep_folder_scoped(kWorkspaceSweep, app, conn, std::move(workspace_id), std::move(server_folder_id),
                                     std::move(sync_start), pending, ops);
    co_await std::move(sweep);
}

rt::Task<void> sweep_share_folder_scoped(state::AppState& app, DbConnection& conn, std::string share_id,
                                         std::string server_folder_id, std::string sync_start,
                                         const mutations::PendingSet& pending, Ops& ops) {
    auto sweep = sweep_folder_scoped(kShareSweep, app, conn, std::move(share_id), std::move(server_folder_id),
                                     std::move(sync_start), pending, ops);
    co_await std::move(sweep);
}

// The cutoff is compared as text and so needs the format of the refreshed column. A workspace
// refreshed exactly at the cutoff is not stale.
Ids load_stale_workspace_ids(DbConnection& conn, const std::string& cutoff) {
    auto ids = db::db_try([&] {
        auto s = conn.prepare("SELECT workspace_id FROM workspaces WHERE refreshed < ?");
        s->bind(1, cutoff);
        return db::collect_rows<std::string>(*s, [](SQLite::Statement& st) { return db::RowReader(st).text(); });
    });
    if (ids) return std::move(*ids);
    logger.error("Failed to query stale workspace IDs", {{"error", ids.error().message}});
    // A failed query looks to the caller like "no stale workspaces"; the difference shows only in
    // the log.
    return {};
}

// Takes `now` from the caller because the age of unseen temporary nodes is part of the decision.
Ids load_workspaces_with_pending_strikes(DbConnection& conn, db::WallTime now) {
    return load_pending_strikes(kWorkspaceSweep, conn, now);
}

Ids load_shares_with_pending_strikes(DbConnection& conn, db::WallTime now) {
    return load_pending_strikes(kShareSweep, conn, now);
}

}  // namespace quilta::sync
