// The Delete operations of rows a sweep removes, the stored subtree of a folder it removes, and
// the Delete of a vanished container's root folder. All of it runs on the sweep's connection
// inside its transaction, while the ancestor rows it resolves paths through still exist.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "mutations/pending_set.hpp"
#include "runtime/error.hpp"
#include "stored/notify.hpp"

namespace quilta::sync {

// One stored child node: its file_id or folder_id, name and parent.
struct ChildRow {
    std::string id;
    std::string name;
    std::string parent;
    bool operator==(const ChildRow&) const = default;
};

// Pushes Delete{container or parent folder path / name} for one deleted row; an unresolvable
// parent or a name that cannot be a path component is logged and pushes nothing.
void emit_workspace_delete_ops(stored::PlaceholderOpSink& sink, db::DbConnection& conn, std::string_view workspace_id,
                               std::string_view parent, std::string_view name);
void emit_share_delete_ops(stored::PlaceholderOpSink& sink, db::DbConnection& conn, std::string_view share_id,
                           std::string_view parent, std::string_view name);

// Pushes Delete{root folder} of a container whose rows are about to go; an unresolvable root is
// logged ("diff_emit: workspace root path unresolved") and pushes nothing.
void emit_workspace_root_delete(stored::PlaceholderOpSink& sink, db::DbConnection& conn, std::string_view workspace_id);
void emit_share_root_delete(stored::PlaceholderOpSink& sink, db::DbConnection& conn, std::string_view share_id);

// Children of one folder (or of the container, with its id as parent), in database order.
Result<std::vector<ChildRow>> load_workspace_child_files(db::DbConnection& conn, std::string_view workspace_id,
                                                         std::string_view parent);
Result<std::vector<ChildRow>> load_workspace_child_folders(db::DbConnection& conn, std::string_view workspace_id,
                                                           std::string_view parent);
Result<std::vector<ChildRow>> load_share_child_files(db::DbConnection& conn, std::string_view share_id,
                                                     std::string_view parent);
Result<std::vector<ChildRow>> load_share_child_folders(db::DbConnection& conn, std::string_view share_id,
                                                       std::string_view parent);

// The deepest a stored subtree may go below the folder a walk starts from.
inline constexpr std::size_t kMaxSubtreeLevels = 128;

struct SubtreeWalk {
    // A protected row was left out: deleting the folder would take local work with it.
    bool passed_protected = false;
};

// Appends the stored descendants of `folder_id` that are not protected: each level's files before
// those of its subfolders, each folder after all its collected descendant folders. A protected
// folder is neither collected nor walked. A failed query, a parent cycle or a subtree deeper than
// kMaxSubtreeLevels is an error; what was appended before it stays.
Result<SubtreeWalk> collect_workspace_subtree_rows(db::DbConnection& conn, std::string_view workspace_id,
                                                   std::string_view folder_id, const mutations::NodeIdSet& protected_ids,
                                                   std::vector<ChildRow>& files, std::vector<ChildRow>& folders);
Result<SubtreeWalk> collect_share_subtree_rows(db::DbConnection& conn, std::string_view share_id,
                                               std::string_view folder_id, const mutations::NodeIdSet& protected_ids,
                                               std::vector<ChildRow>& files, std::vector<ChildRow>& folders);

// The node ids of sweep records, `node_id(record)` giving each one's id.
template <class Records, class NodeId>
mutations::NodeIdSet collect_node_id_set(const Records& records, NodeId&& node_id) {
    mutations::NodeIdSet out;
    out.reserve(std::size(records));
    for (const auto& record : records) out.emplace(std::invoke(node_id, record));
    return out;
}

}  // namespace quilta::sync
