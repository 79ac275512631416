// What a tree sync's persist step reports for one listed batch, and the emitters that turn those
// reports into placeholder operations: Add for a new node, Update for changed content, Rename for
// a new name or parent. Deletes come from the sweeps (deletes.hpp).
//
// Each emitter takes its persist step as a callable that already holds the listing's arguments
// (listed folder, write time, nodes, pending set, counters), so a node sync calls
//   emit_workspace_file_diffs(conn, ws, [&] { return persist_workspace_files(conn, ws, ...); }, sink);
// and tests pass doubles. The outcome says whether the whole batch was stored: a caller that gets
// an error counts the folder as not listed, so no sweep strikes rows it could not refresh.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "mutations/pending_set.hpp"
#include "quilta/storage/folder_list.hpp"
#include "runtime/error.hpp"
#include "stored/notify.hpp"

namespace quilta::sync {

struct FileChange {
    struct Added {
        std::string file_id;
        bool operator==(const Added&) const = default;
    };
    // The stored name or parent changed; `old_parent` and `old_name` are the values before the
    // write. `content_changed` when the content changed as well.
    struct PathChanged {
        std::string file_id;
        std::string old_parent;
        std::string old_name;
        bool content_changed = false;
        bool operator==(const PathChanged&) const = default;
    };
    struct Updated {
        std::string file_id;
        bool operator==(const Updated&) const = default;
    };
    std::variant<Added, PathChanged, Updated> value;
    bool operator==(const FileChange&) const = default;
};

struct FolderChange {
    struct Added {
        std::string folder_id;
        bool operator==(const Added&) const = default;
    };
    struct PathChanged {
        std::string folder_id;
        std::string old_parent;
        std::string old_name;
        bool operator==(const PathChanged&) const = default;
    };
    std::variant<Added, PathChanged> value;
    bool operator==(const FolderChange&) const = default;
};

// A persist step's answer: the change records in batch order, and whether a listed row could not
// be written (its stored state, and so its stamp, stayed old).
template <class Change>
struct PersistedBatch {
    std::vector<Change> changes;
    bool row_lost = false;
};
using PersistedFiles = PersistedBatch<FileChange>;
using PersistedFolders = PersistedBatch<FolderChange>;

using PersistFilesStep = std::function<Result<PersistedFiles>()>;
using PersistFoldersStep = std::function<Result<PersistedFolders>()>;

// The error of a batch stored only in part.
inline constexpr std::string_view kBatchRowLost = "a listed row could not be stored";

// The persist step commits its own transaction; operations are pushed after it returns.
[[nodiscard]] VoidResult emit_workspace_file_diffs(db::DbConnection& conn, std::string_view workspace_id,
                                                   const PersistFilesStep& persist, stored::PlaceholderOpSink& sink);
[[nodiscard]] VoidResult emit_workspace_folder_diffs(db::DbConnection& conn, std::string_view workspace_id,
                                                     const PersistFoldersStep& persist, stored::PlaceholderOpSink& sink);

// The persist step runs inside this emitter's "BEGIN IMMEDIATE" transaction and opens none; a
// failed persist or COMMIT rolls the batch back and pushes nothing.
[[nodiscard]] VoidResult emit_share_file_diffs(db::DbConnection& conn, std::string_view share_id,
                                               const PersistFilesStep& persist, stored::PlaceholderOpSink& sink);
// As the workspace twin: the persist step commits its own transaction.
[[nodiscard]] VoidResult emit_share_folder_diffs(db::DbConnection& conn, std::string_view share_id,
                                                 const PersistFoldersStep& persist, stored::PlaceholderOpSink& sink);

// The pending set's entry for a node, or none.
inline const mutations::PendingEntry* find_pending_entry(const mutations::PendingSet& pending, std::string_view node_id) {
    return pending.entry_for(node_id);
}

// The listed child folders, in listing order, whose node has a pending delete or transfer: a
// node sync does not descend into them, so their descendants are not listed back into being.
std::vector<std::string> collect_pending_delete_folders(std::span<const storage::ListedFolder> folders,
                                                        const mutations::PendingSet& pending);

}  // namespace quilta::sync
