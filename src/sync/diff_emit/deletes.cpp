/*
 * Builds Delete operations for nodes and container roots, and collects the stored rows below a
 * folder. A node's path is put together from its parent's path and its name, while a root's path
 * is resolved from the root itself; if either fails, it is logged and no operation is pushed. The
 * subtree walk only reads: it returns the rows it found and whether it passed protected ones.
 * Workspace and share versions are thin wrappers that pick identities, tables and log texts for
 * the shared helpers.
 */
#include "sync/diff_emit/deletes.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/sql.hpp"
#include "stored/local_path.hpp"

namespace quilta::sync {
namespace {

using cloud_filter::PlaceholderIdentity;

const log::Logger logger("quilta_desktop_lib::sync::diff_emit");

// Works from the parent and a name, not the node's identity, so the node's own row need not exist
// any more. The parent's path must still resolve.
void emit_delete(stored::PlaceholderOpSink& sink, db::DbConnection& conn, const PlaceholderIdentity& parent_identity,
                 std::string_view name, const char* unresolved) {
    auto parent = stored::resolve_node_local_path(conn, parent_identity);
    if (!parent) {
        logger.debug(unresolved, {{"name", name}, {"error", parent.error().message()}});
        return;
    }
    auto path = stored::join_name_component(*parent, name);
    if (!path) {
        logger.warn("diff_emit: delete target name cannot be a path component; skipping",
                    {{"name", name}, {"detail", path.error()}});
        return;
    }
    stored::push_placeholder_ops(sink, cloud_filter::DeleteOp{std::move(*path)});
}

// Resolves the container's own path, so it has to run while the container's row is still stored.
void emit_root_delete(stored::PlaceholderOpSink& sink, db::DbConnection& conn, const PlaceholderIdentity& identity,
                      const char* unresolved, const char* id_field) {
    auto path = stored::resolve_node_local_path(conn, identity);
    if (!path) {
        logger.debug(unresolved, {{id_field, identity.id}, {"error", path.error().message()}});
        return;
    }
    stored::push_placeholder_ops(sink, cloud_filter::DeleteOp{std::move(*path)});
}

// Returns direct children only; deeper levels are reached by calling it again with a child
// folder's id as `parent`.
Result<std::vector<ChildRow>> load_children(db::DbConnection& conn, const char* table, const char* id_column,
                                            const char* container_column, std::string_view container_id,
                                            std::string_view parent) {
    // Names of tables and columns cannot be bound, so they are formatted in and must be constants,
    // as in the four loaders below. The container and parent ids are bound.
    const std::string sql = fmt::format("SELECT {0}.{1}, {0}.name, {0}.parent FROM {0} WHERE ({0}.{2} = ?) AND ({0}.parent = ?)",
                                        table, id_column, container_column);
    return db::lookup_rows(conn, sql, {container_id, parent}, [](SQLite::Statement& s) {
        db::RowReader r(s);
        ChildRow row;
        // The reader moves on one column per call, so these reads must keep the order of the
        // SELECT.
        row.id = r.text();
        row.name = r.text();
        row.parent = r.text();
        return row;
    });
}

using ChildQuery = Result<std::vector<ChildRow>> (*)(db::DbConnection&, std::string_view, std::string_view);

// Depth first without recursion, so a deep or looping stored tree cannot exhaust the stack.
Result<SubtreeWalk> collect_subtree(db::DbConnection& conn, std::string_view container_id, std::string_view folder_id,
                                    const mutations::NodeIdSet& protected_ids, std::vector<ChildRow>& files,
                                    std::vector<ChildRow>& folders, ChildQuery child_files, ChildQuery child_folders) {
    SubtreeWalk walk;
    // The unprotected child folders of one entered folder, with the index of the next one to
    // enter.
    struct Level {
        std::vector<ChildRow> folders;
        std::size_t next = 0;
    };
    std::vector<Level> levels;
    // Starts with the folder itself, so a loop that leads back to the start is caught as well.
    mutations::NodeIdSet visited{std::string(folder_id)};

    // Appends the folder's files at once but parks its child folders in a new level, because they
    // may be reported only after everything below them.
    auto enter = [&](std::string_view id) -> VoidResult {
        auto child_file_rows = child_files(conn, container_id, id);
        if (!child_file_rows) return tl::unexpected(child_file_rows.error());
        for (auto& row : *child_file_rows) {
            // A protected file stays out of the result, and the flag tells the caller that the
            // subtree is not fully covered.
            if (protected_ids.count(row.id)) walk.passed_protected = true;
            else files.push_back(std::move(row));
        }
        auto child_folder_rows = child_folders(conn, container_id, id);
        if (!child_folder_rows) return tl::unexpected(child_folder_rows.error());
        // Protected folders are removed before the level is pushed, so the walk never enters them
        // and nothing below them is collected through them.
        std::erase_if(*child_folder_rows, [&](const ChildRow& row) {
            if (!protected_ids.count(row.id)) return false;
            walk.passed_protected = true;
            return true;
        });
        levels.push_back(Level{std::move(*child_folder_rows)});
        return {};
    };

    if (auto ok = enter(folder_id); !ok) return tl::unexpected(ok.error());
    while (!levels.empty()) {
        auto& level = levels.back();
        // A level's folders are added once all of them have been walked, which puts children
        // before parents. If the start holds A and B, and A holds A1, the result is A1, A, B. The
        // start folder itself is not included.
        if (level.next == level.folders.size()) {
            folders.insert(folders.end(), std::make_move_iterator(level.folders.begin()),
                           std::make_move_iterator(level.folders.end()));
            levels.pop_back();
            continue;
        }
        // The id is copied and `next` advanced before `enter` runs, because its push may
        // reallocate `levels` and leave `level` dangling.
        const std::string id = level.folders[level.next++].id;
        // A repeated id ends the walk with an error. Rows gathered up to then remain in `files`
        // and `folders`, so a caller must not act on them after a failure.
        if (!visited.insert(id).second)
            return fail(fmt::format("Stored folder {} is its own ancestor below {}", id, folder_id));
        // `levels` holds one frame per folder above the one entered: its depth below the start.
        if (levels.size() > kMaxSubtreeLevels)
            return fail(fmt::format("Stored subtree of {} is deeper than {} levels", folder_id, kMaxSubtreeLevels));
        if (auto ok = enter(id); !ok) return tl::unexpected(ok.error());
    }
    return walk;
}

}  // namespace

void emit_workspace_delete_ops(stored::PlaceholderOpSink& sink, db::DbConnection& conn, std::string_view workspace_id,
                               std::string_view parent, std::string_view name) {
    // A parent equal to the workspace id means the node lies at the top level, where the parent is
    // the workspace and not a folder.
    auto parent_identity = parent == workspace_id ? PlaceholderIdentity::workspace(std::string(workspace_id))
                                                  : PlaceholderIdentity::workspace_folder(std::string(parent));
    emit_delete(sink, conn, parent_identity, name, "diff_emit: delete parent path unresolved");
}

void emit_share_delete_ops(stored::PlaceholderOpSink& sink, db::DbConnection& conn, std::string_view share_id,
                           std::string_view parent, std::string_view name) {
    auto parent_identity = parent == share_id ? PlaceholderIdentity::share(std::string(share_id))
                                              : PlaceholderIdentity::share_folder(std::string(parent));
    emit_delete(sink, conn, parent_identity, name, "diff_emit: share delete parent path unresolved");
}

// Has the signature that `ContainerCascade::emit_root_delete` expects, as does the share version.
void emit_workspace_root_delete(stored::PlaceholderOpSink& sink, db::DbConnection& conn, std::string_view workspace_id) {
    emit_root_delete(sink, conn, PlaceholderIdentity::workspace(std::string(workspace_id)),
                     "diff_emit: workspace root path unresolved", "workspace_id");
}

void emit_share_root_delete(stored::PlaceholderOpSink& sink, db::DbConnection& conn, std::string_view share_id) {
    emit_root_delete(sink, conn, PlaceholderIdentity::share(std::string(share_id)), "diff_emit: share root path unresolved",
                     "share_id");
}

// The four loaders differ only in these constants; their common signature lets `collect_subtree`
// take them as `ChildQuery` pointers.
Result<std::vector<ChildRow>> load_workspace_child_files(db::DbConnection& conn, std::string_view workspace_id,
                                                         std::string_view parent) {
    return load_children(conn, "workspace_files", "file_id", "workspace_id", workspace_id, parent);
}
Result<std::vector<ChildRow>> load_workspace_child_folders(db::DbConnection& conn, std::string_view workspace_id,
                                                           std::string_view parent) {
    return load_children(conn, "workspace_folders", "folder_id", "workspace_id", workspace_id, parent);
}
Result<std::vector<ChildRow>> load_share_child_files(db::DbConnection& conn, std::string_view share_id,
                                                     std::string_view parent) {
    return load_children(conn, "share_files", "file_id", "share_id", share_id, parent);
}
Result<std::vector<ChildRow>> load_share_child_folders(db::DbConnection& conn, std::string_view share_id,
                                                       std::string_view parent) {
    return load_children(conn, "share_folders", "folder_id", "share_id", share_id, parent);
}

// Rows are appended to `files` and `folders`, which are not cleared first, so one pair of vectors
// can gather several subtrees.
Result<SubtreeWalk> collect_workspace_subtree_rows(db::DbConnection& conn, std::string_view workspace_id,
                                                   std::string_view folder_id, const mutations::NodeIdSet& protected_ids,
                                                   std::vector<ChildRow>& files, std::vector<ChildRow>& folders) {
    return collect_subtree(conn, workspace_id, folder_id, protected_ids, files, folders, &load_workspace_child_files,
                           &load_workspace_child_folders);
}

Result<SubtreeWalk> collect_share_subtree_rows(db::DbConnection& conn, std::string_view share_id,
                                               std::string_view folder_id, const mutations::NodeIdSet& protected_ids,
                                               std::vector<ChildRow>& files, std::vector<ChildRow>& folders) {
    // File and folder queries have the same type, so the compiler would not notice if the two were
    // swapped or taken from the workspace set.
    return collect_subtree(conn, share_id, folder_id, protected_ids, files, folders, &load_share_child_files,
                           &load_share_child_folders);
}

}  // namespace quilta::sync
