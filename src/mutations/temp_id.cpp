#include "mutations/temp_id.hpp"

#include <optional>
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
#include "db/transaction.hpp"
#include "mutations/state.hpp"
#include "upload/retention.hpp"
#include "upload/state.hpp"

namespace quilta::mutations {

namespace {

const log::Logger logger("quilta_desktop_lib::mutations::temp_id");

constexpr std::string_view kParentDeletedReason = "Parent folder deleted before upload could complete";
constexpr std::string_view kParentRemovedReason = "Parent folder was removed before upload could start";
constexpr std::string_view kTempPattern = "temp_%";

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
    if (conn.in_transaction()) return reads();
    if (!conn.exec("BEGIN")) return false;
    const bool ok = reads();
    if (!conn.exec("COMMIT")) (void)conn.exec("ROLLBACK");
    return ok;
}

struct TempFolder {
    std::string id, container, parent, name;
};

std::vector<TempFolder> load_temp_folders(db::DbConnection& conn, const FolderTables& t) {
    auto rows = db::lookup_rows(
        conn,
        fmt::format("SELECT folder_id, {}, parent, name FROM {} WHERE folder_id LIKE ? AND server_folder_id IS NULL",
                    t.container, t.folders),
        {kTempPattern}, [](SQLite::Statement& s) {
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

std::vector<std::string> load_temp_ids(db::DbConnection& conn, const char* table, const char* id_column,
                                       const char* server_column) {
    auto rows = db::lookup_rows(conn,
                                fmt::format("SELECT {0} FROM {1} WHERE {0} LIKE ? AND {2} IS NULL", id_column, table,
                                            server_column),
                                {kTempPattern}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    return rows ? std::move(*rows) : std::vector<std::string>{};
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
        out.live.insert(live->begin(), live->end());
        out.workspace = load_temp_folders(conn, kWorkspaceTables);
        out.share = load_temp_folders(conn, kShareTables);
        return true;
    });
    if (!read) {
        logger.warn("Could not read the folder creations under way \u2014 leaving temporary folders for the next pass");
        return std::nullopt;
    }
    std::erase_if(out.workspace, [&](const TempFolder& f) { return out.live.contains(f.id); });
    std::erase_if(out.share, [&](const TempFolder& f) { return out.live.contains(f.id); });
    return out;
}

bool reconcile_onto_twin(db::DbConnection& conn, const FolderTables& t, const TempFolder& orphan) {
    auto uploads = load_upload_jobs_referencing(conn, orphan.id);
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
    return true;
}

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

std::string like_pattern(std::string_view id) { return fmt::format("%{}%", id); }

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
        if (!mkdir || mkdir->parent_id != absorbed) continue;
        const MutationPayload next{MutationPayload::Mkdir{std::string(survivor), mkdir->name, mkdir->temp_id}};
        auto updated = db::update_pending_mutation_payload(conn, job.id, "mkdir", mutation_payload_to_json(next), now);
        if (!updated)
            logger.warn("Failed to re-point child mkdir", {{"job_id", job.id}, {"error", updated.error().message}});
        else if (*updated > 0)
            logger.info("Re-pointed child mkdir onto the surviving folder row",
                        {{"job_id", job.id}, {"absorbed", absorbed}, {"survivor", survivor}});
    }
}

}  // namespace

Result<std::vector<db::UploadJob>> load_upload_jobs_referencing(db::DbConnection& conn, std::string_view id) {
    const std::string pattern = like_pattern(id);
    return db::lookup_rows(conn,
                           std::string("SELECT ") + db::kUploadJobColumns +
                               " FROM upload_jobs WHERE target_json LIKE ? ORDER BY id ASC",
                           {pattern}, db::read_upload_job_row);
}

VoidResult update_upload_target_json(db::DbConnection& conn, std::int32_t job_id, std::string_view target_json,
                                     db::WallTime now) {
    return db::update_upload_job_target(conn, job_id, target_json, now);
}

void absorb_folder_row(db::DbConnection& conn, std::string_view absorbed, std::string_view survivor, db::WallTime now) {
    repoint_uploads(conn, absorbed, survivor, now);
    repoint_child_mkdirs(conn, absorbed, survivor, now);
}

std::vector<std::filesystem::path> cancel_pending_mkdir_for_deleted_folder(db::DbConnection& conn,
                                                                           std::string_view local_folder_id,
                                                                           db::WallTime now) {
    const db::CallerTransaction tx(conn);
    auto removed = db::exec_changes(conn, "DELETE FROM mutation_jobs WHERE mutation_type = ? AND node_id = ?",
                                    {"mkdir", local_folder_id});
    if (!removed && tx.lost()) return {};
    if (removed && *removed > 0)
        logger.info("Cancelled pending mkdir for deleted folder",
                    {{"local_folder_id", local_folder_id}, {"cancelled", *removed}});

    auto jobs = load_upload_jobs_referencing(conn, local_folder_id);
    if (!jobs) return {};
    std::vector<std::filesystem::path> staged;
    for (const auto& job : *jobs) {
        if (!job.temp_file_path.empty()) staged.emplace_back(job.temp_file_path);
        upload::reap_dead_upload_jobs(conn, job, kParentDeletedReason, now);
        // The rollback brought the retired jobs back; their copies must stay with them.
        if (tx.lost()) return {};
    }
    return staged;
}

void remove_staged_copies(const std::vector<std::filesystem::path>& paths) {
    for (const auto& p : paths) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
}

Result<std::vector<std::string>> load_live_mkdir_temp_ids(db::DbConnection& conn) {
    return db::lookup_rows(conn,
                           "SELECT node_id FROM mutation_jobs WHERE mutation_type = ? AND status_category <> ? AND "
                           "node_id LIKE ?",
                           {"mkdir", "failed", kTempPattern}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
}

void reconcile_orphaned_temp_folders(db::DbConnection& conn) {
    auto read = read_orphan_candidates(conn);
    if (!read) return;
    std::size_t reconciled = 0;
    for (const auto& f : read->workspace) reconciled += reconcile_onto_twin(conn, kWorkspaceTables, f);
    for (const auto& f : read->share) reconciled += reconcile_onto_twin(conn, kShareTables, f);
    if (reconciled > 0) logger.info("Reconciled orphaned temp folders onto finalized twins", {{"count", reconciled}});
}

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
            if (!job.temp_file_path.empty()) remove_staged_copies({job.temp_file_path});
            upload::reap_dead_upload_jobs(conn, job, kParentRemovedReason, now);
            ++failed_uploads;
        }
    }
    if (failed_uploads > 0)
        logger.info("Failed orphaned upload jobs referencing purged temp folders", {{"failed_uploads", failed_uploads}});
    const std::int64_t deleted_jobs = delete_mkdir_jobs_of(conn, all);
    const std::int64_t deleted_ws = db::delete_workspace_folders_by_ids(conn, workspace).value_or(0);
    const std::int64_t deleted_sh = db::delete_share_folders_by_ids(conn, share).value_or(0);
    logger.info("Purged orphaned temp folders",
                {{"deleted_jobs", deleted_jobs}, {"deleted_ws_folders", deleted_ws}, {"deleted_sh_folders", deleted_sh}});
}

void purge_orphaned_temp_files(db::DbConnection& conn) {
    std::unordered_set<std::string> paths;
    std::vector<std::string> workspace, share;
    const bool read = read_in_one_snapshot(conn, [&] {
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
    auto named = [&](const std::string& id) {
        for (const auto& p : paths)
            if (p.find(id) != std::string::npos) return true;
        return false;
    };
    std::erase_if(workspace, named);
    std::erase_if(share, named);
    if (workspace.empty() && share.empty()) return;
    logger.info("Purging orphaned temp file rows",
                {{"workspace_orphaned", workspace.size()}, {"share_orphaned", share.size()}});
    const std::int64_t deleted_ws = workspace.empty() ? 0 : db::delete_workspace_files_by_ids(conn, workspace).value_or(0);
    const std::int64_t deleted_sh = share.empty() ? 0 : db::delete_share_files_by_ids(conn, share).value_or(0);
    logger.info("Purged orphaned temp files", {{"deleted_ws_files", deleted_ws}, {"deleted_sh_files", deleted_sh}});
}

}  // namespace quilta::mutations
