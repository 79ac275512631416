/*
 * Keeps rows under temporary ids, and the queued jobs that name them, in step with what the
 * service did. A created folder goes through finalize_mkdir_in_db, which keeps the temporary id as
 * the row's key, stores the service's id beside it and absorbs other rows for the same folder. A
 * refused one goes through cascade_failed_mkdir, which fails the work that depended on it. The
 * reconcile and purge passes then deal with rows whose creation is no longer under way, and skip a
 * pass when they cannot read what protects a row.
 */
#include "mutations/temp_id.hpp"

#include <optional>
#include <algorithm>
#include <set>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "db/temp_ids.hpp"
#include "db/transaction.hpp"
#include "json/tagged_text.hpp"
#include "mutations/state.hpp"
#include "upload/retention.hpp"
#include "upload/state.hpp"

namespace quilta::mutations {

namespace {

const log::Logger logger("quilta_desktop_lib::mutations::temp_id");

constexpr std::string_view kParentDeletedReason = "Parent folder deleted before upload could complete";
constexpr std::string_view kParentRemovedReason = "Parent folder was removed before upload could start";
constexpr std::string_view kUploadCascadeReason = "Parent folder could not be created on the server";
// Stored as the reason of a Failed state: this text for creations below the failed folder, the
// next one for moves into its subtree.
constexpr std::string_view kAncestorReason = "Ancestor folder could not be created on the server";
constexpr std::string_view kDestinationReason = "Destination folder could not be created on the server";

// The names that differ between workspaces and shares. They are pasted into SQL text, where names
// cannot be bound, so they must stay constants; ids and other values are bound instead.
struct FolderTables {
    const char* folders;
    const char* files;
    const char* container;
    const char* reconciled;
};
constexpr FolderTables kWorkspaceTables{"workspace_folders", "workspace_files", "workspace_id",
                                        "Reconciled orphaned temp workspace folder onto finalized twin"};
constexpr FolderTables kShareTables{"share_folders", "share_files", "share_id",
                                    "Reconciled orphaned temp share folder onto finalized twin"};

// Runs `reads` in one read transaction, so that what another connection writes between two of
// them (a new folder and its Mkdir job, a new file and its upload) is seen by all or by none:
// a folder or file whose creation is under way never looks orphaned for having been read in
// between. False when the snapshot could not be taken or `reads` failed.
template <class F>
bool read_in_one_snapshot(db::DbConnection& conn, F&& reads) {
    // SQLite does not nest transactions, so a BEGIN here would fail. The caller's open transaction
    // already gives the reads one view.
    if (conn.in_transaction()) return reads();
    // A plain BEGIN is deferred in SQLite: it takes no write lock, and the view is fixed by the
    // first read that follows.
    if (!conn.exec("BEGIN")) return false;
    const bool ok = reads();
    // Runs after failed reads too, since the transaction must end either way. If the commit fails,
    // the rollback keeps the connection from being left inside an open transaction.
    if (!conn.exec("COMMIT")) (void)conn.exec("ROLLBACK");
    return ok;
}

struct TempFolder {
    std::string id, container, parent, name;
};

// A candidate has a temporary id and no server id. The query compares exactly five leading
// characters, so the prefix constant has to be five characters long. A failed query gives an empty
// list, which leaves the rows alone for this pass.
std::vector<TempFolder> load_temp_folders(db::DbConnection& conn, const FolderTables& t) {
    auto rows = db::lookup_rows(
        conn,
        fmt::format("SELECT folder_id, {}, parent, name FROM {} WHERE substr(folder_id, 1, 5) = ? AND server_folder_id IS NULL",
                    t.container, t.folders),
        {db::kTempIdPrefix}, [](SQLite::Statement& s) {
            // The reader hands out columns in the order of the SELECT, so the fields must be
            // filled in that same order.
            db::RowReader r(s);
            TempFolder f;
            f.id = r.text();
            f.container = r.text();
            f.parent = r.text();
            f.name = r.text();
            return f;
        });
    return rows ? std::move(*rows) : std::vector<TempFolder>{};
}

// The same test as load_temp_folders for a table whose columns are named by the caller. Here too a
// failed query reads as no ids, so nothing is deleted because of it.
std::vector<std::string> load_temp_ids(db::DbConnection& conn, const char* table, const char* id_column,
                                       const char* server_column) {
    auto rows = db::lookup_rows(conn,
                                fmt::format("SELECT {0} FROM {1} WHERE substr({0}, 1, 5) = ? AND {2} IS NULL", id_column, table,
                                            server_column),
                                {db::kTempIdPrefix}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    return rows ? std::move(*rows) : std::vector<std::string>{};
}

// Temporary folders a transfer carried into a container with a file whose change waits to go up
// (a replace naming the file by its temporary id): they wait for the listing that binds them to
// what the transfer brought there, not for a creation of their own.
bool load_carried_temp_folders(db::DbConnection& conn, std::set<std::string>& out) {
    auto targets =
        db::lookup_rows(conn, "SELECT target_json FROM upload_jobs WHERE status_category NOT IN ('completed', 'failed')", {},
                        [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    // Reported as a failure and not as an empty set: these ids protect folders, and a missing one
    // would let a folder still waited for pass as an orphan.
    if (!targets) return false;
    for (const auto& text : *targets) {
        auto target = upload::parse_upload_target(text);
        if (!target) continue;
        const auto* ws = target->get<upload::UploadTarget::ReplaceInWorkspace>();
        const auto* sh = target->get<upload::UploadTarget::ReplaceInShare>();
        const std::string* file_id = ws ? &ws->file_id : sh ? &sh->file_id : nullptr;
        // Only a file still named by its temporary id is waiting to be bound, so uploads replacing
        // any other file protect nothing.
        if (!file_id || !db::is_temp_id(*file_id)) continue;
        const FolderTables& t = ws ? kWorkspaceTables : kShareTables;
        auto parent = db::lookup_row(conn, fmt::format("SELECT parent FROM {} WHERE file_id = ?", t.files), {*file_id},
                                     [](SQLite::Statement& s) { return db::RowReader(s).text(); });
        // Climbs from the file's folder upward and adds each temporary ancestor. With the file in
        // B, B in A and A in a permanent folder, B and A are added. The climb ends at a permanent
        // parent, a missing row, a failed lookup or a folder already in the set, and that last
        // rule also stops it when parents form a circle.
        while (parent && *parent && db::is_temp_id(**parent) && out.insert(**parent).second)
            parent = db::lookup_row(conn, fmt::format("SELECT parent FROM {} WHERE folder_id = ?", t.folders), {**parent},
                                    [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    }
    return true;
}

// The live set and the candidates of both tables, read in one snapshot; none when the live set
// (what protects folders being created) could not be read.
struct OrphanRead {
    std::set<std::string> live;
    std::vector<TempFolder> workspace, share;
};

std::optional<OrphanRead> read_orphan_candidates(db::DbConnection& conn) {
    OrphanRead out;
    const bool read = read_in_one_snapshot(conn, [&] {
        auto live = load_live_mkdir_temp_ids(conn);
        if (!live) return false;
        // The live creations go in first, so load_carried_temp_folders adds to them and stops
        // climbing where it meets one.
        out.live.insert(live->begin(), live->end());
        if (!load_carried_temp_folders(conn, out.live)) return false;
        out.workspace = load_temp_folders(conn, kWorkspaceTables);
        out.share = load_temp_folders(conn, kShareTables);
        return true;
    });
    if (!read) {
        logger.warn("Could not read the folder creations under way \u2014 leaving temporary folders for the next pass");
        return std::nullopt;
    }
    // What is left has a temporary id, no server id, no creation job that could still succeed, and
    // no carried file found waiting in it.
    std::erase_if(out.workspace, [&](const TempFolder& f) { return out.live.contains(f.id); });
    std::erase_if(out.share, [&](const TempFolder& f) { return out.live.contains(f.id); });
    return out;
}

// Looks for a folder with the same container, parent and name that already has a server id, and
// moves the orphan's children onto it before deleting the orphan. Returns false, having changed
// nothing, when there is no such twin or when uploads still name the orphan or could not be read.
bool reconcile_onto_twin(db::DbConnection& conn, const FolderTables& t, const TempFolder& orphan) {
    auto uploads = load_upload_jobs_referencing(conn, orphan.id);
    // Upload targets are not rewritten here, so an upload aimed at the orphan would lose its
    // folder if the row went. Any such job, whatever its status, keeps the orphan in place.
    if (!uploads || !uploads->empty()) return false;
    auto twin = db::lookup_row(conn,
                               fmt::format("SELECT folder_id FROM {} WHERE {} = ? AND parent = ? AND name = ? AND "
                                           "server_folder_id IS NOT NULL AND folder_id <> ? LIMIT 1",
                                           t.folders, t.container),
                               {orphan.container, orphan.parent, orphan.name, orphan.id},
                               [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    if (!twin || !*twin) return false;
    const std::string& sibling = **twin;
    // Each step commits on its own; a failing one leaves the rest to run and the next pass to finish.
    (void)db::exec_changes(conn, fmt::format("UPDATE {} SET parent = ? WHERE parent = ?", t.folders), {sibling, orphan.id});
    (void)db::exec_changes(conn, fmt::format("UPDATE {} SET parent = ? WHERE parent = ?", t.files), {sibling, orphan.id});
    (void)db::exec_changes(conn, "DELETE FROM mutation_jobs WHERE mutation_type = ? AND node_id = ?", {"mkdir", orphan.id});
    (void)db::exec_changes(conn, fmt::format("DELETE FROM {} WHERE folder_id = ?", t.folders), {orphan.id});
    logger.info(t.reconciled, {{"temp_id", orphan.id}, {"sibling_id", sibling}});
    // True says that a twin was found and the steps were run, not that each of them succeeded.
    return true;
}

// The ids are bound in chunks because SQLite limits the parameters of one statement. The result
// serves the caller's log line, and an error shows there as 0.
std::int64_t delete_mkdir_jobs_of(db::DbConnection& conn, std::span<const std::string> ids) {
    if (ids.empty()) return 0;
    auto deleted = db::for_each_id_chunk(ids, [&](std::span<const std::string> chunk) {
        return db::db_try([&]() -> std::int64_t {
            SQLite::Statement s(conn.db(), "DELETE FROM mutation_jobs WHERE mutation_type = 'mkdir' AND " +
                                               db::in_condition("node_id", chunk.size()));
            db::bind_texts(s, 1, chunk);
            return s.exec();
        });
    });
    return deleted.value_or(0);
}

std::vector<std::string> ids_of(const std::vector<TempFolder>& folders) {
    std::vector<std::string> out;
    out.reserve(folders.size());
    for (const auto& f : folders) out.push_back(f.id);
    return out;
}

// In LIKE an underscore or a percent sign inside the id acts as a wildcard, so the pattern may
// match more than the id itself. It is a first sieve, and repoint_child_mkdirs compares the parsed
// parent exactly afterwards.
std::string like_pattern(std::string_view id) { return fmt::format("%{}%", id); }

// Aims uploads at the surviving folder by rewriting the stored target. Errors are logged and
// passed over, so one bad job does not keep the others on the absorbed row.
void repoint_uploads(db::DbConnection& conn, std::string_view absorbed, std::string_view survivor, db::WallTime now) {
    auto jobs = load_upload_jobs_referencing(conn, absorbed);
    if (!jobs) {
        logger.warn("Failed to load uploads referencing an absorbed folder row", {{"error", jobs.error().message}});
        return;
    }
    for (const auto& job : *jobs) {
        auto target = upload::parse_upload_target(job.target_json);
        if (!target) {
            logger.warn("Unparseable upload target while absorbing a folder row; leaving it alone", {{"job_id", job.id}});
            continue;
        }
        // A pointer into the parsed target: writing through it changes the folder alone, and the
        // rest is serialized again as it was read.
        std::string* parent = target->parent_folder_id();
        if (!parent || *parent != absorbed) continue;
        *parent = std::string(survivor);
        auto stored = update_upload_target_json(conn, job.id, upload::serialize_upload_target_json(*target), now);
        if (!stored)
            logger.warn("Failed to re-point upload target", {{"job_id", job.id}, {"error", stored.error().message}});
        else
            logger.info("Re-pointed upload onto the surviving folder row",
                        {{"job_id", job.id}, {"absorbed", absorbed}, {"survivor", survivor}});
    }
}

// Rewrites creations queued inside the absorbed folder so that they name the survivor as their
// parent. Without this they would go on waiting for the server id of a row about to be deleted.
void repoint_child_mkdirs(db::DbConnection& conn, std::string_view absorbed, std::string_view survivor, db::WallTime now) {
    const std::string pattern = like_pattern(absorbed);
    auto jobs = db::lookup_rows(conn,
                                std::string("SELECT ") + db::kMutationJobColumns +
                                    " FROM mutation_jobs WHERE node_id = ? OR payload_json LIKE ? ORDER BY id ASC",
                                {absorbed, pattern}, db::read_mutation_job_row);
    if (!jobs) {
        logger.warn("Failed to load mutations referencing an absorbed folder row", {{"error", jobs.error().message}});
        return;
    }
    for (const auto& job : *jobs) {
        auto payload = parse_mutation_payload(job.payload_json);
        if (!payload) continue;
        const auto* mkdir = payload->get<MutationPayload::Mkdir>();
        // The query also finds the absorbed folder's own jobs, through node_id, and other payloads
        // that mention the id. The exact comparison leaves only creations whose parent it is.
        if (!mkdir || mkdir->parent_id != absorbed) continue;
        const MutationPayload next{MutationPayload::Mkdir{std::string(survivor), mkdir->name, mkdir->temp_id}};
        // Written through the payload writer so the stored text keeps its one exact form. A result
        // of 0 means no row was changed, which is neither logged as a failure nor as a
        // re-pointing.
        auto updated = db::update_pending_mutation_payload(conn, job.id, "mkdir", mutation_payload_to_json(next), now);
        if (!updated)
            logger.warn("Failed to re-point child mkdir", {{"job_id", job.id}, {"error", updated.error().message}});
        else if (*updated > 0)
            logger.info("Re-pointed child mkdir onto the surviving folder row",
                        {{"job_id", job.id}, {"absorbed", absorbed}, {"survivor", survivor}});
    }
}

}  // namespace

// No status is filtered out, so failed and finished jobs come back as well. Callers for whom that
// matters must look at status_category themselves.
Result<std::vector<db::UploadJob>> load_upload_jobs_referencing(db::DbConnection& conn, std::string_view id) {
    // The jobs whose Add target names the folder, through the index of that field.
    return db::lookup_rows(conn,
                           std::string("SELECT ") + db::kUploadJobColumns + " FROM upload_jobs WHERE " +
                               db::kUploadTargetFolderExpr + " = ? ORDER BY id ASC",
                           {id}, db::read_upload_job_row);
}

VoidResult update_upload_target_json(db::DbConnection& conn, std::int32_t job_id, std::string_view target_json,
                                     db::WallTime now) {
    return db::update_upload_job_target(conn, job_id, target_json, now);
}

// Both parts log their errors and carry on, so there is no result to check. A caller inside a
// transaction has to test afterwards whether it still stands, as finalize_rows does. The folder
// rows themselves are not touched.
void absorb_folder_row(db::DbConnection& conn, std::string_view absorbed, std::string_view survivor, db::WallTime now) {
    repoint_uploads(conn, absorbed, survivor, now);
    repoint_child_mkdirs(conn, absorbed, survivor, now);
}

// Works inside the caller's transaction and hands back the staged copies without deleting them. A
// file cannot be rolled back, so the caller should remove them once the transaction has committed.
// An empty list means there is nothing to remove, which is also the answer when the uploads could
// not be read.
std::vector<std::filesystem::path> cancel_pending_mkdir_for_deleted_folder(db::DbConnection& conn,
                                                                           std::string_view local_folder_id,
                                                                           db::WallTime now) {
    const db::CallerTransaction tx(conn);
    auto removed = db::exec_changes(conn, "DELETE FROM mutation_jobs WHERE mutation_type = ? AND node_id = ?",
                                    {"mkdir", local_folder_id});
    // A delete that failed but left the transaction standing is passed over and the uploads are
    // still handled. Only a lost transaction ends the work here.
    if (!removed && tx.lost()) return {};
    if (removed && *removed > 0)
        logger.info("Cancelled pending mkdir for deleted folder",
                    {{"local_folder_id", local_folder_id}, {"cancelled", *removed}});

    auto jobs = load_upload_jobs_referencing(conn, local_folder_id);
    if (!jobs) return {};
    std::vector<std::filesystem::path> staged;
    for (const auto& job : *jobs) {
        // Noted before the job is retired, while its path is at hand. An empty path means the job
        // has no staged copy.
        if (!job.temp_file_path.empty()) staged.emplace_back(job.temp_file_path);
        upload::reap_dead_upload_jobs(conn, job, kParentDeletedReason, now);
        // The rollback brought the retired jobs back; their copies must stay with them.
        if (tx.lost()) return {};
    }
    return staged;
}

namespace {

// Null for any other type, which callers must test: finalize_mkdir_in_db then writes nothing, and
// answered_folder_has_queued_change answers false.
const FolderTables* tables_for(std::string_view container_type) {
    if (container_type == "workspace") return &kWorkspaceTables;
    if (container_type == "share") return &kShareTables;
    return nullptr;
}

// ["a", "b"]: the ids as the log shows a list.
std::string id_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (const auto& id : ids) {
        // The text is longer than the opening bracket once an id has been added, so the first id
        // gets no comma and an empty list gives "[]".
        if (out.size() > 1) out += ", ";
        out += json::quote_json_string(id);
    }
    return out + "]";
}

// Drops the row count, so a statement that matched no row counts as done and only a database error
// stops the finalization.
VoidResult step(Result<std::int64_t> r) {
    if (!r) return tl::unexpected(r.error());
    return {};
}

// Unsettled jobs other than creations: a rename, move, delete or transfer not yet pushed, or
// pushed and not yet confirmed by a listing.
constexpr std::string_view kUnsettledChange =
    "mutation_type <> 'mkdir' AND status_category IN ('active', 'retrying', 'paused', 'pushed')";

// Has to run inside a transaction: it returns at the first error with the earlier statements
// already applied and relies on a rollback to undo them. The row under the temporary id survives,
// and any other row for the same service folder is merged into it and deleted.
VoidResult finalize_rows(db::DbConnection& conn, std::string_view container_type, const FolderTables& t,
                         const std::string& temp, const std::string& real, std::string_view version,
                         std::string_view created, std::string_view modified, db::WallTime now) {
    const std::string folders = t.folders, files = t.files, container = t.container;
    // Children hanging under the service's id are taken over first, because the row with that key
    // is deleted two steps further on and they would be left without a parent.
    if (auto r = step(db::exec_changes(conn, "UPDATE " + folders + " SET parent = ? WHERE parent = ?", {temp, real})); !r) return r;
    if (auto r = step(db::exec_changes(conn, "UPDATE " + files + " SET parent = ? WHERE parent = ?", {temp, real})); !r) return r;
    // When both ids are the same, this delete would remove the very row being finalized.
    if (real != temp)
        if (auto r = step(db::exec_changes(conn, "DELETE FROM " + folders + " WHERE folder_id = ?", {real})); !r) return r;
    // Rows under yet another id that already hold this server id. They must be merged as well, or
    // two rows would stand for one service folder.
    auto displaced = db::lookup_rows(conn, "SELECT folder_id FROM " + folders + " WHERE server_folder_id = ? AND folder_id <> ?",
                                     {real, temp}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    if (!displaced) return tl::unexpected(displaced.error());
    // Here the container column is read from the row itself, so the folder is hung directly under
    // its own workspace or share. The statement acts only if the folder's parent is the second id.
    const std::string reroot = "UPDATE " + folders + " SET parent = " + container + " WHERE folder_id = ? AND parent = ?";
    for (const auto& d : *displaced) {
        // Needed when the finalized folder lies inside the displaced one. With T's parent being D,
        // the next update would set the parent of everything in D to T, T included, and make T its
        // own parent; moving T to the container's root first avoids that.
        if (auto r = step(db::exec_changes(conn, reroot, {temp, d})); !r) return r;
        if (auto r = step(db::exec_changes(conn, "UPDATE " + folders + " SET parent = ? WHERE parent = ?", {temp, d})); !r) return r;
        if (auto r = step(db::exec_changes(conn, "UPDATE " + files + " SET parent = ? WHERE parent = ?", {temp, d})); !r) return r;
        absorb_folder_row(conn, d, temp, now);
        // A write inside the absorb that the engine abandoned took the transaction along.
        if (!conn.in_transaction()) return fail("The finalization's transaction was lost while absorbing a folder row");
        if (auto r = step(db::exec_changes(conn, "DELETE FROM " + folders + " WHERE folder_id = ?", {d})); !r) return r;
    }
    if (!displaced->empty())
        logger.info("Mkdir finalize: absorbed an earlier temp row already holding this server id",
                    {{"temp_id", temp}, {"real_id", real}, {"displaced", id_list(*displaced)}});
    // The very first update can make the folder its own parent: if T's parent was the real id, it
    // became T. This finds that case and puts T at the container's root.
    if (auto r = step(db::exec_changes(conn, reroot, {temp, temp})); !r) return r;
    // By now no other row of this table holds the server id, since the row keyed by it and the
    // displaced ones are gone, so this leaves the temporary row as its single holder.
    if (auto r = step(db::exec_changes(conn,
                                       "UPDATE " + folders + " SET server_folder_id = ?, version = ?, created = ?, modified = ?, "
                                       "refreshed = ? WHERE folder_id = ?",
                                       {real, version, created, modified, db::rfc3339(now), temp}));
        !r)
        return r;
    // Changes queued under the temporary id name the service's folder from now on, as listings
    // and their guards do.
    return step(db::exec_changes(conn,
                                 "UPDATE mutation_jobs SET node_id = ? WHERE node_id = ? AND container_type = ? AND " +
                                     std::string(kUnsettledChange),
                                 {real, temp, container_type}));
}

}  // namespace

// The row keeps its temporary id as key and gains the service's id in server_folder_id, so
// children and uploads that name the temporary id stay valid.
VoidResult finalize_mkdir_in_db(db::DbConnection& conn, std::string_view container_type, std::string_view temp_id,
                                std::string_view real_id, std::string_view version, std::string_view created,
                                std::string_view modified, db::WallTime now) {
    const FolderTables* t = tables_for(container_type);
    if (!t) {
        // Nothing is written for an unknown type, yet the result is a success; the warning is the
        // only trace.
        logger.warn("Unknown container type in finalize_mkdir_in_db", {{"container_type", container_type}});
        return {};
    }
    const std::string temp(temp_id), real(real_id);
    // An open transaction is joined, since SQLite cannot nest them, and the caller then has to
    // roll back on an error. Otherwise an immediate transaction is opened here, which takes the
    // write lock before the first statement.
    if (conn.in_transaction()) return finalize_rows(conn, container_type, *t, temp, real, version, created, modified, now);
    return db::run_immediate_transaction(conn, [&](db::DbConnection& c) {
        return finalize_rows(c, container_type, *t, temp, real, version, created, modified, now);
    });
}

// Tells whether another local row already holds the folder the service answered with and has a
// change not yet settled. Jobs may name that row by its local or its server id, so the join
// accepts both. An unknown container type answers false, and a failed query is passed on as an
// error.
Result<bool> answered_folder_has_queued_change(db::DbConnection& conn, std::string_view container_type,
                                               std::string_view temp_id, std::string_view real_id) {
    const FolderTables* t = tables_for(container_type);
    if (!t) return false;
    // The "j." reaches only the first column of kUnsettledChange; status_category stays
    // unqualified. A column of that name added to a folder table would make the statement
    // ambiguous.
    auto row = db::lookup_row(conn,
                              fmt::format("SELECT f.folder_id FROM {} f JOIN mutation_jobs j ON j.node_id IN (f.folder_id, "
                                          "f.server_folder_id) WHERE f.server_folder_id = ? AND f.folder_id <> ? AND "
                                          "j.container_type = ? AND j.{} LIMIT 1",
                                          t->folders, kUnsettledChange),
                              {real_id, temp_id, container_type}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    if (!row) return tl::unexpected(row.error());
    return row->has_value();
}

// Collects the folders that depended on the failed creation, then fails three kinds of work:
// uploads aimed at any of them, creations below the root, and moves into the subtree. The root's
// own creation job is left to the caller. A query that fails is passed over, so the remaining
// parts still run.
void cascade_failed_mkdir(db::DbConnection& conn, std::string_view container_type, std::string_view root_folder_id,
                          db::WallTime now) {
    const std::string folders = container_type == "share" ? "share_folders" : "workspace_folders";
    // Only folders the service never created depend on the failed one: a known folder moved in
    // keeps its own place at the service, and so does everything below it.
    std::vector<std::string> subtree{std::string(root_folder_id)};
    // The stack holds folders still to be expanded, while subtree keeps all that were found, with
    // the root at index 0. The creation step below relies on that position.
    std::vector<std::string> stack{std::string(root_folder_id)};
    while (!stack.empty()) {
        const std::string id = stack.back();
        stack.pop_back();
        auto children = db::lookup_rows(conn,
                                        "SELECT folder_id FROM " + folders +
                                            " WHERE parent = ? AND (server_folder_id IS NULL OR server_folder_id = '')",
                                        {id}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
        if (!children) continue;
        for (auto& child : *children) {
            // A folder already collected is not expanded again, so the walk ends even if parents
            // form a circle.
            if (std::find(subtree.begin(), subtree.end(), child) != subtree.end()) continue;
            // Copied here and moved on the next line; the other way round, an emptied id would be
            // collected.
            subtree.push_back(child);
            stack.push_back(std::move(child));
        }
    }
    const std::set<std::string> members(subtree.begin(), subtree.end());

    std::int64_t failed_uploads = 0;
    for (const auto& id : subtree) {
        auto jobs = load_upload_jobs_referencing(conn, id);
        if (!jobs) continue;
        for (const auto& job : *jobs) {
            // An upload that failed earlier keeps its own reason.
            if (job.status_category == "failed") continue;
            // Only a job aimed at this folder depends on it.
            auto target = upload::parse_upload_target(job.target_json);
            if (!target) continue;
            const std::string* parent = target->parent_folder_id();
            if (!parent || *parent != id) continue;
            // Failed, not retired: the file stands here and its row with it, and the failed list
            // says why it never went up.
            if (upload::fail_dead_upload_job(conn, job, kUploadCascadeReason, now)) ++failed_uploads;
        }
    }

    const std::string failed_ancestor = mutation_state_to_json(MutationState{MutationState::Failed{std::string(kAncestorReason)}});
    std::int64_t failed_mkdirs = 0;
    if (subtree.size() > 1) {
        // Starts at index 1 to leave out the root, whose job failed for a reason of its own. The
        // condition on 'failed' in the statement likewise keeps reasons recorded earlier.
        const std::vector<std::string> below(subtree.begin() + 1, subtree.end());
        failed_mkdirs = db::for_each_id_chunk(std::span<const std::string>(below), [&](std::span<const std::string> chunk) {
                            return db::db_try([&]() -> std::int64_t {
                                SQLite::Statement s(conn.db(),
                                                    "UPDATE mutation_jobs SET state_json = ?, status_category = 'failed', "
                                                    "updated_at = ? WHERE mutation_type = 'mkdir' AND status_category <> "
                                                    "'failed' AND " + db::in_condition("node_id", chunk.size()));
                                s.bind(1, failed_ancestor);
                                s.bind(2, db::rfc3339(now));
                                // The ids begin at parameter 3, behind the state text and the
                                // time.
                                db::bind_texts(s, 3, chunk);
                                return s.exec();
                            });
                        }).value_or(0);
    }

    std::vector<std::string> moves;
    // The destination stands only in the payload text, so each move of this container type that
    // has not failed is parsed and compared with the subtree.
    auto candidates = db::lookup_rows(conn,
                                      "SELECT id, payload_json FROM mutation_jobs WHERE mutation_type IN ('move', "
                                      "'rename_and_move') AND container_type = ? AND status_category <> 'failed'",
                                      {container_type}, [](SQLite::Statement& s) {
                                          db::RowReader r(s);
                                          // Read into a local first, because each read advances to
                                          // the next column and C++ does not fix the order in
                                          // which the arguments of one call are evaluated.
                                          auto id = r.text();
                                          return std::make_pair(id, r.text());
                                      });
    if (candidates)
        for (const auto& [id, text] : *candidates) {
            auto payload = parse_mutation_payload(text);
            if (!payload) continue;
            const std::string* dest = nullptr;
            if (const auto* m = payload->get<MutationPayload::Move>()) dest = &m->new_parent_id;
            if (const auto* m = payload->get<MutationPayload::RenameAndMove>()) dest = &m->new_parent_id;
            // A move counts by where it goes, not by which node it moves, so a known folder queued
            // into the failed subtree is caught too. The id stays text because bind_texts takes
            // strings.
            if (dest && members.contains(*dest)) moves.push_back(id);
        }
    const std::string failed_destination =
        mutation_state_to_json(MutationState{MutationState::Failed{std::string(kDestinationReason)}});
    std::int64_t failed_moves = 0;
    if (!moves.empty())
        failed_moves = db::for_each_id_chunk(std::span<const std::string>(moves), [&](std::span<const std::string> chunk) {
                           return db::db_try([&]() -> std::int64_t {
                               SQLite::Statement s(conn.db(), "UPDATE mutation_jobs SET state_json = ?, status_category = "
                                                              "'failed', updated_at = ? WHERE " +
                                                                  db::in_condition("id", chunk.size()));
                               s.bind(1, failed_destination);
                               s.bind(2, db::rfc3339(now));
                               db::bind_texts(s, 3, chunk);
                               return s.exec();
                           });
                       }).value_or(0);

    if (failed_uploads || failed_mkdirs || failed_moves)
        logger.info("Cascaded failed mkdir to orphaned subtree",
                    {{"root_folder_id", root_folder_id}, {"subtree_size", subtree.size()},
                     {"failed_uploads", failed_uploads}, {"failed_mkdirs", failed_mkdirs}, {"failed_moves", failed_moves}});
}

// Remembers where a file came from when its pending upload travelled along with a transfer, so
// settle_failed_transfer can aim the upload back there. A row with the same unique key is
// replaced, so the latest source counts.
VoidResult record_carried_change(db::DbConnection& conn, std::int32_t upload_job_id, std::int32_t transfer_job_id,
                                 std::string_view source_container_type, std::string_view source_container_id,
                                 std::string_view source_file_id) {
    auto inserted = db::exec_changes(conn,
                                     "INSERT OR REPLACE INTO carried_changes (upload_job_id, transfer_job_id, source_container_type, "
                                     "source_container_id, source_file_id) VALUES (?, ?, ?, ?, ?)",
                                     {std::to_string(upload_job_id), std::to_string(transfer_job_id), source_container_type,
                                      source_container_id, source_file_id});
    if (!inserted) return tl::unexpected(inserted.error());
    return {};
}

// Sends uploads that waited on a failed transfer back to the file they came from, drops the
// placeholder rows at the destination and forgets the records, all in one transaction. Returns how
// many uploads were redirected; 0 can mean there were none or that the transaction failed.
std::size_t settle_failed_transfer(db::DbConnection& conn, std::int32_t transfer_job_id, db::WallTime now) {
    struct Carried {
        std::int32_t job_id;
        std::string source_type, source_container, source_file, target_json, category;
    };
    std::size_t redirected = 0;
    auto done = db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        // Counting starts afresh with each run of the body, so a repeated run could not add to an
        // earlier count.
        redirected = 0;
        // The join passes over records whose upload job no longer exists; the delete at the end
        // clears those as well.
        auto carried = db::lookup_rows(c,
                                       "SELECT c.upload_job_id, c.source_container_type, c.source_container_id, c.source_file_id, "
                                       "u.target_json, u.status_category FROM carried_changes c JOIN upload_jobs u ON u.id = "
                                       "c.upload_job_id WHERE c.transfer_job_id = ?",
                                       {std::to_string(transfer_job_id)}, [](SQLite::Statement& st) {
                                           db::RowReader r(st);
                                           Carried out;
                                           out.job_id = r.i32();
                                           out.source_type = r.text();
                                           out.source_container = r.text();
                                           out.source_file = r.text();
                                           out.target_json = r.text();
                                           out.category = r.text();
                                           return out;
                                       });
        if (!carried) return tl::unexpected(carried.error());
        for (const auto& k : *carried) {
            auto target = upload::parse_upload_target(k.target_json);
            const auto* ws = target ? target->get<upload::UploadTarget::ReplaceInWorkspace>() : nullptr;
            const auto* sh = target ? target->get<upload::UploadTarget::ReplaceInShare>() : nullptr;
            const std::string* waiting = ws ? &ws->file_id : sh ? &sh->file_id : nullptr;
            const bool live = k.category == "active" || k.category == "retrying" || k.category == "paused";
            // Only an upload that can still go up, and still names a temporary file, is sent back.
            // One that has ended, or whose target already names a permanent id, keeps its target.
            if (live && waiting && db::is_temp_id(*waiting)) {
                upload::UploadTarget back;
                // The new target takes its kind from the source, which may differ from the
                // destination: a file carried from a share into a workspace goes back to being a
                // share replacement.
                if (k.source_type == "share") back.value = upload::UploadTarget::ReplaceInShare{k.source_container, k.source_file};
                else back.value = upload::UploadTarget::ReplaceInWorkspace{k.source_container, k.source_file};
                if (auto r = db::update_upload_job_target(c, k.job_id, upload::serialize_upload_target_json(back), now); !r) return r;
                // The table follows the old target, because the placeholder row stands at the
                // destination. The test on server_file_id spares a row that has been bound to a
                // service file in the meantime.
                if (auto r = step(db::exec_changes(c, fmt::format("DELETE FROM {} WHERE file_id = ? AND server_file_id IS NULL",
                                                                  ws ? "workspace_files" : "share_files"),
                                                   {*waiting}));
                    !r)
                    return r;
                ++redirected;
            }
        }
        // Runs for the skipped records too, since the transfer is over and none of them will be
        // needed again.
        return step(db::exec_changes(c, "DELETE FROM carried_changes WHERE transfer_job_id = ?", {std::to_string(transfer_job_id)}));
    });
    if (!done) {
        logger.warn("A failed transfer's carried edits could not be sent to their old place",
                    {{"transfer_job_id", transfer_job_id}, {"error", done.error().message}});
        // The changes did not take effect, so whatever count the body had reached does not hold.
        return 0;
    }
    if (redirected > 0)
        logger.info("Transfer failed for good: the edits carried with it go up at their old place",
                    {{"transfer_job_id", transfer_job_id}, {"uploads", redirected}});
    return redirected;
}

// The error_code form of remove does not throw for file system errors, so a copy that is already
// gone or cannot be deleted does not keep the others from being removed.
void remove_staged_copies(const std::vector<std::filesystem::path>& paths) {
    for (const auto& p : paths) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
}

// Every creation that has not failed counts as live, a pushed one included. A failed query is
// returned as an error, so callers can tell it from having no live creations.
Result<std::vector<std::string>> load_live_mkdir_temp_ids(db::DbConnection& conn) {
    return db::lookup_rows(conn,
                           "SELECT node_id FROM mutation_jobs WHERE mutation_type = ? AND status_category <> ? AND "
                           "substr(node_id, 1, 5) = ?",
                           {"mkdir", "failed", db::kTempIdPrefix}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
}

// Merges only those orphans that have a finalized twin. It belongs before
// purge_orphaned_temp_folders, which deletes the same candidates without looking for a twin and so
// would not carry their children over.
void reconcile_orphaned_temp_folders(db::DbConnection& conn) {
    auto read = read_orphan_candidates(conn);
    if (!read) return;
    std::size_t reconciled = 0;
    // Each true adds 1, so the sum is the number of orphans merged.
    for (const auto& f : read->workspace) reconciled += reconcile_onto_twin(conn, kWorkspaceTables, f);
    for (const auto& f : read->share) reconciled += reconcile_onto_twin(conn, kShareTables, f);
    if (reconciled > 0) logger.info("Reconciled orphaned temp folders onto finalized twins", {{"count", reconciled}});
}

// Retires the uploads aimed at the orphans, then deletes their creation jobs and last the rows.
// The two lists stay apart for the row deletes, which differ by table, and are joined for the
// steps that go by id alone.
void purge_orphaned_temp_folders(db::DbConnection& conn, db::WallTime now) {
    auto read = read_orphan_candidates(conn);
    if (!read) return;
    const auto workspace = ids_of(read->workspace);
    const auto share = ids_of(read->share);
    if (workspace.empty() && share.empty()) return;
    logger.info("Purging orphaned temp folder rows and their mutation jobs",
                {{"workspace_temp", workspace.size()}, {"share_temp", share.size()}});
    std::vector<std::string> all = workspace;
    all.insert(all.end(), share.begin(), share.end());
    std::size_t failed_uploads = 0;
    for (const auto& id : all) {
        auto jobs = load_upload_jobs_referencing(conn, id);
        if (!jobs) continue;
        for (const auto& job : *jobs) {
            // A failed one is listed with its reason until the user retries or cancels it.
            if (job.status_category == "failed") continue;
            if (!job.temp_file_path.empty()) remove_staged_copies({job.temp_file_path});
            upload::reap_dead_upload_jobs(conn, job, kParentRemovedReason, now);
            ++failed_uploads;
        }
    }
    if (failed_uploads > 0)
        logger.info("Failed orphaned upload jobs referencing purged temp folders", {{"failed_uploads", failed_uploads}});
    // Folders with a creation that had not failed were left out when the candidates were read, so
    // what goes here are creations that had failed by then.
    const std::int64_t deleted_jobs = delete_mkdir_jobs_of(conn, all);
    // A delete that fails shows as 0 in the log; its rows still look orphaned and come up again in
    // the next pass.
    const std::int64_t deleted_ws = db::delete_workspace_folders_by_ids(conn, workspace).value_or(0);
    const std::int64_t deleted_sh = db::delete_share_folders_by_ids(conn, share).value_or(0);
    logger.info("Purged orphaned temp folders",
                {{"deleted_jobs", deleted_jobs}, {"deleted_ws_folders", deleted_ws}, {"deleted_sh_folders", deleted_sh}});
}

// Deletes file rows with a temporary id and no server id, unless the id occurs in the staged path
// of an upload that has not completed. That path is the link between an upload and its row here.
void purge_orphaned_temp_files(db::DbConnection& conn) {
    std::unordered_set<std::string> paths;
    std::vector<std::string> workspace, share;
    const bool read = read_in_one_snapshot(conn, [&] {
        // Any status but completed protects its file, a failed one included. If this list cannot
        // be read the whole pass is dropped, because every row would look orphaned without it.
        auto unfinished = db::load_upload_temp_paths_except_status(conn, "completed");
        if (!unfinished) return false;
        paths.insert(unfinished->begin(), unfinished->end());
        workspace = load_temp_ids(conn, "workspace_files", "file_id", "server_file_id");
        share = load_temp_ids(conn, "share_files", "file_id", "server_file_id");
        return true;
    });
    if (!read) {
        logger.warn("Could not read the unfinished uploads \u2014 leaving temporary file rows for the next pass");
        return;
    }
    // Every id begins with the prefix, so a path can only name one where the prefix occurs in it:
    // each occurrence is looked up once per id length, not each id against each path.
    std::unordered_set<std::string_view> ids;
    // Kept in ascending order, which the scan below relies on to stop early.
    std::set<std::size_t> lengths;
    for (const auto* list : {&workspace, &share})
        for (const auto& id : *list)
            if (db::is_temp_id(id) && ids.insert(id).second) lengths.insert(id.size());
    std::unordered_set<std::string> named;  // copies: the lists below are reordered
    for (const std::string_view p : paths)
        for (auto at = p.find(db::kTempIdPrefix); at != std::string_view::npos; at = p.find(db::kTempIdPrefix, at + 1))
            for (const std::size_t n : lengths) {
                // Once one length runs past the end of the path, the longer ones do too. In a path
                // of 50 characters with the prefix at 20, an id of 25 ends at 45 and is looked up,
                // while one of 36 would end at 56 and stops the loop.
                if (at + n > p.size()) break;
                if (auto hit = ids.find(p.substr(at, n)); hit != ids.end()) named.emplace(*hit);
            }
    const auto is_named = [&](const std::string& id) { return named.contains(id); };
    std::erase_if(workspace, is_named);
    std::erase_if(share, is_named);
    // Returns before the log lines when each candidate turned out to be in use, so an idle pass
    // stays silent.
    if (workspace.empty() && share.empty()) return;
    logger.info("Purging orphaned temp file rows",
                {{"workspace_orphaned", workspace.size()}, {"share_orphaned", share.size()}});
    const std::int64_t deleted_ws = workspace.empty() ? 0 : db::delete_workspace_files_by_ids(conn, workspace).value_or(0);
    const std::int64_t deleted_sh = share.empty() ? 0 : db::delete_share_files_by_ids(conn, share).value_or(0);
    logger.info("Purged orphaned temp files", {{"deleted_ws_files", deleted_ws}, {"deleted_sh_files", deleted_sh}});
}

}  // namespace quilta::mutations
