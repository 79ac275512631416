/*
 * Queues uploads: a staged file and its target become a pending job row, unless the target is on
 * its way to deletion. The four kinds of target are first flattened into one set of facts, which
 * the delete guard, the reading of the base content and the stamping of the file's row all share.
 * For a replacement the order matters: the base is read, then the job inserted, then the file's
 * row stamped with the new content. The last function stands apart and works on names alone,
 * taking a numbered suffix off a file name.
 */
#include "upload/insert.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "db/helpers/upload_job.hpp"
#include "json/record.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::insert");

// What the guard and the skip message ask of a target.
struct TargetFacts {
    const char* container_type;
    // Both pointers borrow strings held inside the target, so the facts must not outlive it.
    const std::string* container_id;
    // The parent folder when a file is added, the file itself when one is replaced; `table`
    // follows the same split.
    const std::string* node_id;
    const char* action;
    db::NodeTable table;
    bool replace;
};

TargetFacts facts_of(const UploadTarget& target) {
    using T = UploadTarget;
    if (const auto* v = target.get<T::AddToWorkspace>())
        return {"workspace", &v->workspace_id, &v->parent_folder_id, "create", db::NodeTable::WorkspaceFolders, false};
    if (const auto* v = target.get<T::ReplaceInWorkspace>())
        return {"workspace", &v->workspace_id, &v->file_id, "update", db::NodeTable::WorkspaceFiles, true};
    if (const auto* v = target.get<T::AddToShare>())
        return {"share", &v->share_id, &v->parent_folder_id, "create", db::NodeTable::ShareFolders, false};
    // Reached once the other three kinds are ruled out and dereferenced without a test, so a
    // further kind of target needs its own branch above.
    const auto* v = target.get<T::ReplaceInShare>();
    return {"share", &v->share_id, &v->file_id, "update", db::NodeTable::ShareFiles, true};
}

// A failed check is logged and counts as no.
bool answers_yes(const Result<bool>& r, const char* failure, const std::string& node_id) {
    if (r) return *r;
    logger.warn(failure, {{"node_id", node_id}, {"error", r.error().message}});
    return false;
}

bool target_is_being_deleted(db::DbConnection& conn, const TargetFacts& f, db::WallTime now) {
    // The checks run in order and stop at the first yes. One that fails counts as no and passes on
    // to the next, so an upload goes ahead even if all three fail.
    return answers_yes(db::has_pending_delete_transfer_jobs(conn, f.container_type, *f.container_id, *f.node_id),
                       "Upload delete-guard: mutation check failed, proceeding", *f.node_id) ||
           answers_yes(db::has_live_node_tombstone(conn, {f.container_type, *f.container_id, *f.node_id}, now),
                       "Upload delete-guard: tombstone check failed, proceeding", *f.node_id) ||
           answers_yes(db::has_delete_preflag(conn, f.table, *f.container_id, *f.node_id),
                       "Upload delete-guard: sentinel check failed, proceeding", *f.node_id);
}

// The content the edit was made on: the stamp of an upload still in flight, in the algorithm its
// job made it in (a listing may have given the row another since), else the file's hash.
void read_base_content(db::DbConnection& conn, const TargetFacts& f, db::NewUploadJob& row) {
    auto pick = [&](const auto& file) {
        // With hash A and a pending hash B the base is B; with no pending hash it is A. With
        // neither, the row's base fields stay unset.
        const std::string& hash = file.pending_hash.empty() ? file.hash : file.pending_hash;
        if (hash.empty()) return;
        row.base_hash = hash;
        row.base_hash_algo = file.hash_algo;
        if (file.pending_hash.empty()) return;
        // A failed lookup, or one that finds no algorithm, leaves the file row's own algorithm in
        // place.
        if (auto algo = db::live_stamp_algorithm(conn, file.pending_hash); algo && *algo) row.base_hash_algo = **algo;
    };
    if (f.table == db::NodeTable::WorkspaceFiles) {
        if (auto file = db::load_workspace_file_by_file_or_server_id(conn, *f.node_id)) pick(*file);
    } else if (auto file = db::load_share_file_by_file_or_server_id(conn, *f.node_id)) {
        pick(*file);
    }
}

}  // namespace

Result<bool> insert_upload_job(db::DbConnection& conn, std::string_view file_name, std::string_view staged_path,
                               const UploadTarget& target, const std::optional<PendingContent>& pending,
                               db::WallTime now) {
    const std::string name(file_name), path(staged_path);
    std::error_code ec;
    (void)std::filesystem::file_size(std::filesystem::path(path), ec);
    if (ec)
        logger.warn("Could not stat temp file before inserting upload job, proceeding anyway",
                    {{"file_name", name}, {"temp_file_path", path}, {"error", ec.message()}});

    const TargetFacts f = facts_of(target);
    if (target_is_being_deleted(conn, f, now)) {
        logger.warn("Skipping upload job: target node is marked deleted (delete-resurrection guard)",
                    {{"file_name", name}, {"temp_file_path", path}, {"action", f.action}, {"instance_id", *f.container_id}});
        // No job will own the staged copy, so it goes now. A failed removal lands in `ec`, which
        // is not read again, and the result is still false.
        std::filesystem::remove(std::filesystem::path(path), ec);
        return false;
    }

    db::NewUploadJob row;
    row.file_name = name;
    row.temp_file_path = path;
    row.target_json = serialize_upload_target_json(target);
    row.state_json = upload_state_to_json({UploadState::Pending{}});
    row.status_category = "active";
    row.created_at = db::rfc3339(now);
    row.updated_at = row.created_at;
    // Must come before the stamping below, or the job could take its own new content for its base.
    if (f.replace) read_base_content(conn, f, row);
    if (pending) {
        row.pending_hash = pending->hash;
        row.pending_hash_algo = pending->algo;
    }
    auto inserted = db::insert_upload_job_row(conn, row);
    // Returning here leaves the staged copy in place and the file's row unstamped, so no stamp
    // exists without a job.
    if (!inserted) return tl::unexpected(inserted.error());

    // An added file has no row to stamp here: its node id names the parent folder. Its pending
    // hash is kept in the job row only.
    if (f.replace && pending) {
        // A stamp that does not land leaves the job as it is; its release then matches nothing.
        if (f.table == db::NodeTable::WorkspaceFiles)
            (void)db::stamp_workspace_files_pending_content(conn, *f.node_id, pending->hash, pending->size);
        else
            (void)db::stamp_share_files_pending_content(conn, *f.node_id, pending->hash, pending->size);
    }
    return true;
}

namespace {

// " (N)" at the end of `text`, N a decimal 32-bit integer with at most one sign: where " (" starts.
std::optional<std::size_t> rename_suffix_start(std::string_view text) {
    const auto open = text.rfind(" (");
    if (open == std::string_view::npos || !text.ends_with(')')) return std::nullopt;
    // The closing parenthesis lies beyond the two characters of " (", so the length cannot go
    // below zero. For "a (1) (2)", `open` is 5 and the length 9 - 5 - 3 = 1, giving "2".
    const auto inner = text.substr(open + 2, text.size() - open - 3);
    if (!json::parse_integer<std::int32_t>(inner)) return std::nullopt;
    return open;
}

}  // namespace

// Takes off one suffix at most, and only right before the last dot: "report (2).pdf" becomes
// "report.pdf", "a (1) (2).txt" becomes "a (1).txt", and "notes (2).tar.gz" stays whole because
// its stem ends in ".tar".
std::string strip_rename_suffix(std::string_view name) {
    const auto dot = name.rfind('.');
    const auto stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    const auto start = rename_suffix_start(stem);
    if (!start) return std::string(name);
    return std::string(stem.substr(0, *start)) + std::string(ext);
}

}  // namespace quilta::upload
