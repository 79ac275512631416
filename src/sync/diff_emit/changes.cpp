/*
 * Turns the change records of one stored batch into placeholder operations in a sink. An entry
 * function runs the persist step first, then an `Emitter` walks the records in order and reads
 * current rows and paths back from the database, so the operations describe what was stored rather
 * than what was listed. A `Twin` supplies the identities and log texts that separate workspaces
 * from shares. A record whose row or path cannot be found is logged and skipped without failing
 * the batch; the outcome depends on the persist step alone.
 */
#include "sync/diff_emit/changes.hpp"

#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "stored/local_path.hpp"

namespace quilta::sync {
namespace {

using cloud_filter::ItemKind;
using cloud_filter::ItemMetadata;
using cloud_filter::PlaceholderIdentity;
namespace fs = std::filesystem;

const log::Logger logger("quilta_desktop_lib::sync::diff_emit");

// Everything in which the workspace and share emitters differ.
struct Twin {
    // Also selects the table family, in the row loaders below.
    bool share;
    const char* parent_unresolved;
    const char* old_parent_unresolved;
    const char* new_path_unresolved;
    const char* update_path_unresolved;
    const char* file_added_missing;
    const char* file_updated_missing;
    const char* folder_added_missing;

    PlaceholderIdentity container(std::string id) const {
        return share ? PlaceholderIdentity::share(std::move(id)) : PlaceholderIdentity::workspace(std::move(id));
    }
    PlaceholderIdentity folder(std::string id) const {
        return share ? PlaceholderIdentity::share_folder(std::move(id))
                     : PlaceholderIdentity::workspace_folder(std::move(id));
    }
    PlaceholderIdentity file(std::string id) const {
        return share ? PlaceholderIdentity::share_file(std::move(id)) : PlaceholderIdentity::workspace_file(std::move(id));
    }
    // A node directly under the container stores the container's own id as its parent. In
    // container "w1", parent "w1" therefore gives the container's identity, while parent "f7"
    // gives the identity of folder "f7".
    PlaceholderIdentity parent_of(const std::string& parent, std::string_view container_id) const {
        return parent == container_id ? container(parent) : folder(parent);
    }
};

// Initialised by position: the texts must keep the order of the fields in `Twin`, as a swapped
// pair would still compile and only show up as a misleading log line.
const Twin kWorkspace{false,
                      "diff_emit: parent path unresolved",
                      "diff_emit: old parent path unresolved",
                      "diff_emit: new path unresolved",
                      "diff_emit: update path unresolved",
                      "diff_emit: workspace_file_added \u2014 row not found",
                      "diff_emit: workspace_file_updated \u2014 row not found",
                      "diff_emit: workspace_folder_added \u2014 row not found"};
const Twin kShare{true,
                  "diff_emit: share parent path unresolved",
                  "diff_emit: old share parent path unresolved",
                  "diff_emit: new share path unresolved",
                  "diff_emit: share update path unresolved",
                  "diff_emit: share_file_added \u2014 row not found",
                  "diff_emit: share_file_updated \u2014 row not found",
                  "diff_emit: share_folder_added \u2014 row not found"};

// A file or folder row as the emitters need it, whichever table it came from.
struct NodeRow {
    // `node_row` and `load_added_file_rows` fill these by position, so a change of order here has
    // to be made in both as well.
    std::string id, container, name, parent, created, modified;
    std::int64_t size = 0;
};

// The id and container members have different names in each row type, so the caller passes them as
// member pointers; the remaining fields share their names.
template <class Row>
NodeRow node_row(const Row& row, std::string Row::*id, std::string Row::*container) {
    NodeRow out{row.*id, row.*container, row.name, row.parent, row.created, row.modified};
    // Row types without a `size` member keep the default 0, which lets one template serve files
    // and folders.
    if constexpr (requires { row.size; }) out.size = row.size;
    return out;
}

Result<NodeRow> load_file_row(db::DbConnection& conn, const Twin& twin, const std::string& id) {
    if (twin.share) return db::load_share_file_by_file_id(conn, id).map(
        [](const db::ShareFile& r) { return node_row(r, &db::ShareFile::file_id, &db::ShareFile::share_id); });
    return db::load_workspace_file_by_file_id(conn, id).map([](const db::WorkspaceFile& r) {
        return node_row(r, &db::WorkspaceFile::file_id, &db::WorkspaceFile::workspace_id);
    });
}

Result<NodeRow> load_folder_row(db::DbConnection& conn, const Twin& twin, const std::string& id) {
    if (twin.share) return db::load_share_folder_by_folder_id(conn, id).map(
        [](const db::ShareFolder& r) { return node_row(r, &db::ShareFolder::folder_id, &db::ShareFolder::share_id); });
    return db::load_workspace_folder_by_folder_id(conn, id).map([](const db::WorkspaceFolder& r) {
        return node_row(r, &db::WorkspaceFolder::folder_id, &db::WorkspaceFolder::workspace_id);
    });
}

// The rows of the files a batch added, read in one statement: a first listing adds every file.
std::map<std::string, NodeRow, std::less<>> load_added_file_rows(db::DbConnection& conn, const Twin& twin,
                                                                 const std::vector<FileChange>& changes) {
    std::vector<std::string> ids;
    // Updated and PathChanged records are left out: their handlers resolve each node themselves.
    for (const auto& change : changes)
        if (const auto* a = std::get_if<FileChange::Added>(&change.value)) ids.push_back(a->file_id);
    std::map<std::string, NodeRow, std::less<>> rows;
    if (ids.empty()) return rows;
    (void)db::db_try([&] {
        // All ids travel as one JSON array in a single parameter, so the statement stays the same
        // for any batch size and meets no parameter limit. For a share, `{0}` makes it read
        // `share_id` from `share_files`.
        auto s = conn.prepare(fmt::format("SELECT file_id, {0}_id, name, parent, created, modified, size FROM {0}_files "
                                          "WHERE file_id IN (SELECT value FROM json_each(?))",
                                          twin.share ? "share" : "workspace"));
        s->bind(1, db::json_text_array(ids));
        while (s->executeStep()) {
            db::RowReader r(*s);
            // Braces evaluate their elements from left to right, so the six reads follow the
            // column order of the SELECT. A constructor call in parentheses would not guarantee
            // that order.
            NodeRow row{r.text(), r.text(), r.text(), r.text(), r.text(), r.text()};
            row.size = r.i64();
            // The key is copied out first because `row` itself is moved in the next call.
            std::string id = row.id;
            rows.emplace(std::move(id), std::move(row));
        }
    });
    // A failed read is not reported: the map then holds whatever was read before the failure, and
    // `added` loads each absent row on its own.
    return rows;
}

ItemMetadata metadata_of(const NodeRow& row, ItemKind kind) {
    // The listed size, not a local upload's pending one; folders have none.
    return ItemMetadata{row.name, kind, kind == ItemKind::File ? static_cast<std::uint64_t>(row.size) : 0,
                        row.created, row.modified, true};
}

// The batch's reads in one deferred transaction when the caller holds none: one snapshot for every
// path, and no read lock taken and dropped per statement. Without it the reads run one by one.
class ReadSnapshot {
public:
    explicit ReadSnapshot(db::DbConnection& conn) : conn_(conn) {
        // SQLite refuses a BEGIN inside an open transaction, so a caller's transaction is used as
        // it is. `open_` turns true only when this object's own BEGIN succeeded.
        if (!conn_.in_transaction()) open_ = static_cast<bool>(conn_.exec("BEGIN DEFERRED"));
    }
    ~ReadSnapshot() {
        // A destructor cannot report the error, but a failed COMMIT may leave the transaction
        // open, and the ROLLBACK keeps the connection from staying inside it.
        if (open_ && !conn_.exec("COMMIT")) (void)conn_.exec("ROLLBACK");
    }
    // A copy would try to end the same transaction a second time.
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    db::DbConnection& conn_;
    bool open_ = false;
};

// Walks one batch's records in order; `id_field` names the id field in log lines.
class Emitter {
public:
    // Connection, twin, sink and container id are held by reference or view, so they must outlive
    // the emitter. The entry functions meet this by using a temporary for a single call.
    Emitter(db::DbConnection& conn, const Twin& twin, std::string_view container_id, stored::PlaceholderOpSink& sink)
        : conn_(conn), twin_(twin), container_id_(container_id), sink_(sink) {}

    // `known` is the added file's row when it was read already.
    void added(const std::string& id, ItemKind kind, const NodeRow* known = nullptr) {
        const bool file = kind == ItemKind::File;
        const char* id_field = file ? "file_id" : "folder_id";
        // A row read in bulk saves a query here; without one the row is loaded by id from the
        // table that fits the kind and twin.
        auto row = known ? Result<NodeRow>(*known) : file ? load_file_row(conn_, twin_, id) : load_folder_row(conn_, twin_, id);
        if (!row) {
            logger.debug(file ? twin_.file_added_missing : twin_.folder_added_missing,
                         {{id_field, id}, {"error", row.error().message}});
            return;
        }
        // The container comes from the row itself, not from `container_id_`, so the parent is
        // judged by the stored pair of values.
        auto parent = parent_path(twin_.parent_of(row->parent, row->container));
        if (!parent) {
            logger.debug(twin_.parent_unresolved, {{id_field, id}, {"error", parent.error().message()}});
            return;
        }
        auto identity = file ? twin_.file(row->id) : twin_.folder(row->id);
        stored::push_placeholder_ops(sink_, cloud_filter::AddOp{*parent, cloud_filter::fmt_placeholder_identity(identity),
                                                        metadata_of(*row, kind)});
    }

    void updated(const std::string& id) {
        auto row = load_file_row(conn_, twin_, id);
        if (!row) {
            logger.debug(twin_.file_updated_missing, {{"file_id", id}, {"error", row.error().message}});
            return;
        }
        // The path is resolved from the stored rows, so after a rename this is already the new
        // path.
        auto identity = twin_.file(row->id);
        auto path = stored::resolve_node_local_path(conn_, identity);
        if (!path) {
            logger.debug(twin_.update_path_unresolved, {{"file_id", id}, {"error", path.error().message()}});
            return;
        }
        stored::push_placeholder_ops(sink_, cloud_filter::UpdateOp{std::move(*path), cloud_filter::fmt_placeholder_identity(identity),
                                                           metadata_of(*row, ItemKind::File)});
    }

    // Whether the node's current path is known (a Rename was pushed, or none was needed).
    bool path_changed(const std::string& id, const std::string& old_parent, const std::string& old_name, bool file) {
        const char* id_field = file ? "file_id" : "folder_id";
        // The old path is no longer stored, so it is rebuilt from the old parent's present path
        // and the old name. If "a.txt" in folder A became "b.txt" in folder B, the source is A's
        // path joined with "a.txt", and resolving the file's own identity gives the target, B's
        // path with "b.txt".
        auto old_parent_path = stored::resolve_node_local_path(conn_, twin_.parent_of(old_parent, container_id_));
        if (!old_parent_path) {
            logger.debug(twin_.old_parent_unresolved, {{id_field, id}, {"error", old_parent_path.error().message()}});
            return false;
        }
        // Checked because a name that cannot be one path component yields no usable source; the
        // record is then skipped with a warning.
        auto old_path = stored::join_name_component(*old_parent_path, old_name);
        if (!old_path) {
            logger.warn("diff_emit: rename source name cannot be a path component; skipping",
                        {{"name", old_name}, {"detail", old_path.error()}});
            return false;
        }
        auto identity = file ? twin_.file(id) : twin_.folder(id);
        auto new_path = stored::resolve_node_local_path(conn_, identity);
        if (!new_path) {
            logger.debug(twin_.new_path_unresolved, {{id_field, id}, {"error", new_path.error().message()}});
            return false;
        }
        // Nothing has to move, yet the path is known, so true lets the caller still push an Update
        // for changed content.
        if (*old_path == *new_path) return true;
        // A file is never another node's parent, so its rename leaves the remembered paths valid
        // and the cache is kept.
        if (!file) parent_paths_.clear();
        stored::push_placeholder_ops(sink_, cloud_filter::RenameOp{std::move(*old_path), std::move(*new_path),
                                                           cloud_filter::fmt_placeholder_identity(identity)});
        return true;
    }

    void files(const std::vector<FileChange>& changes) {
        // Opened before the first read so that the bulk load and the later path lookups see the
        // same state; it closes when the method returns.
        const ReadSnapshot snapshot(conn_);
        const auto added_rows = load_added_file_rows(conn_, twin_, changes);
        for (const auto& change : changes) {
            if (auto* a = std::get_if<FileChange::Added>(&change.value)) {
                const auto known = added_rows.find(a->file_id);
                // A null pointer sends `added` to its own lookup, which also logs the row if it is
                // really absent.
                added(a->file_id, ItemKind::File, known == added_rows.end() ? nullptr : &known->second);
            } else if (auto* u = std::get_if<FileChange::Updated>(&change.value)) {
                updated(u->file_id);
            } else {
                // With the other two ruled out, only PathChanged is left. A fourth alternative in
                // `FileChange` would make this `std::get` throw, so it needs a branch of its own.
                const auto& p = std::get<FileChange::PathChanged>(change.value);
                // The Update follows the Rename, at the new path, so the moved placeholder also
                // takes the new size and times.
                if (path_changed(p.file_id, p.old_parent, p.old_name, true) && p.content_changed) updated(p.file_id);
            }
        }
    }

    void folders(const std::vector<FolderChange>& changes) {
        const ReadSnapshot snapshot(conn_);
        for (const auto& change : changes) {
            if (auto* a = std::get_if<FolderChange::Added>(&change.value)) {
                // Folder rows are not read in bulk: each added folder costs one lookup here, and
                // only its parent's path may come from the cache.
                added(a->folder_id, ItemKind::Directory);
            } else {
                const auto& p = std::get<FolderChange::PathChanged>(change.value);
                // The result is dropped because a folder's record has no content flag, so no
                // Update could follow the Rename.
                path_changed(p.folder_id, p.old_parent, p.old_name, false);
            }
        }
    }

private:
    // The records of one listing share a parent, so its path is resolved once a batch; a folder
    // renamed in the batch may lie on a remembered path, so a rename forgets them all.
    skyvane::ProviderResult<cloud_filter::SharedPath> parent_path(const PlaceholderIdentity& parent) {
        auto key = cloud_filter::fmt_placeholder_identity(parent);
        if (auto it = parent_paths_.find(key); it != parent_paths_.end()) return it->second;
        auto path = stored::resolve_node_local_path(conn_, parent);
        // A failure is not remembered, so the next record under the same parent tries again.
        if (!path) return tl::unexpected(std::move(path.error()));
        return parent_paths_.emplace(std::move(key), std::move(*path)).first->second;
    }

    // Keyed by formatted identity and holding resolved paths only. It lives as long as the
    // emitter, thus for one batch, and later batches start empty.
    std::map<std::string, cloud_filter::SharedPath> parent_paths_;
    db::DbConnection& conn_;
    const Twin& twin_;
    std::string_view container_id_;
    stored::PlaceholderOpSink& sink_;
};

template <class Change>
VoidResult outcome_of(const PersistedBatch<Change>& batch) {
    // Checked after the operations were pushed: those for the rows that were stored stay in the
    // sink even though the caller receives an error.
    if (batch.row_lost) return fail(std::string(kBatchRowLost));
    return {};
}

}  // namespace

VoidResult emit_workspace_file_diffs(db::DbConnection& conn, std::string_view workspace_id, const PersistFilesStep& persist,
                                     stored::PlaceholderOpSink& sink) {
    // This has to come first, since the emitter reads the rows the step writes. If it fails, the
    // sink is not touched.
    auto batch = persist();
    if (!batch) return tl::unexpected(batch.error());
    Emitter(conn, kWorkspace, workspace_id, sink).files(batch->changes);
    return outcome_of(*batch);
}

VoidResult emit_workspace_folder_diffs(db::DbConnection& conn, std::string_view workspace_id,
                                       const PersistFoldersStep& persist, stored::PlaceholderOpSink& sink) {
    auto batch = persist();
    if (!batch) return tl::unexpected(batch.error());
    Emitter(conn, kWorkspace, workspace_id, sink).folders(batch->changes);
    return outcome_of(*batch);
}

VoidResult emit_share_file_diffs(db::DbConnection& conn, std::string_view share_id, const PersistFilesStep& persist,
                                 stored::PlaceholderOpSink& sink) {
    // The emitter starts only after this call has returned a batch, so the sink never gets
    // operations for one that was rolled back. The persist step ignores the connection passed to
    // the lambda and uses what it captured itself.
    auto batch = db::run_immediate_or_savepoint(conn, [&](db::DbConnection&) { return persist(); });
    if (!batch) {
        logger.warn("diff_emit: share file batch not stored", {{"share_id", share_id}, {"error", batch.error().message}});
        return tl::unexpected(batch.error());
    }
    Emitter(conn, kShare, share_id, sink).files(batch->changes);
    return outcome_of(*batch);
}

VoidResult emit_share_folder_diffs(db::DbConnection& conn, std::string_view share_id, const PersistFoldersStep& persist,
                                   stored::PlaceholderOpSink& sink) {
    // Unlike the share file emitter, this one adds no transaction of its own around the step.
    auto batch = persist();
    if (!batch) return tl::unexpected(batch.error());
    Emitter(conn, kShare, share_id, sink).folders(batch->changes);
    return outcome_of(*batch);
}

std::vector<std::string> collect_pending_delete_folders(std::span<const storage::ListedFolder> folders,
                                                        const mutations::PendingSet& pending) {
    std::vector<std::string> out;
    for (const auto& folder : folders) {
        const auto* entry = find_pending_entry(pending, folder.id);
        // A folder without an entry, or with a pending change that is no removal, is left out of
        // the result, so the sync still descends into it.
        if (entry && entry->is_removal()) out.push_back(folder.id);
    }
    return out;
}

}  // namespace quilta::sync
