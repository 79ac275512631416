// The end-of-cycle comparison of the local placeholder tree with the stored account: missing
// organisation, workspace, "Shared with me" and share folders are re-created, drifted share,
// organisation and workspace folders renamed, missing children of workspace folders added, and
// placeholders of gone organisations and workspaces removed when the listings were complete.
// Nothing here touches the disk: the passes list and probe, and hand operations to a commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cloud_filter/identity.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/connection.hpp"

namespace quilta::sync {

using ReconcileOps = std::vector<cloud_filter::PlaceholderOp>;

struct ListingFlags {
    bool orgs_listed = false;
    bool workspaces_listed = false;
    bool shares_listed = false;
};

// `parent` joined with `name` when the name can exist here; otherwise the item is quarantined as
// "<{kind}: {name}>" and none is returned. Kinds: "org", "workspace", "share".
std::optional<std::filesystem::path> ensure_top_level_placeholder(const std::filesystem::path& parent,
                                                                  std::string_view name,
                                                                  const cloud_filter::PlaceholderIdentity& identity,
                                                                  std::string_view kind);

// Missing organisation and workspace folders and the shared folder; an organisation or workspace
// folder found under an old name is renamed instead, unless a local item holds the new name.
ReconcileOps recover_top_level(db::DbConnection& conn);
// The external share folders: missing ones added, misnamed ones renamed, stale ones removed only
// after complete organisation and share listings.
ReconcileOps reconcile_shares_dir(db::DbConnection& conn, bool orgs_listed, bool shares_listed);
// The stored children every workspace folder lacks on disk; a file's Add that `queued` says the
// caller holds already is left out.
ReconcileOps reconcile_workspace_contents(db::DbConnection& conn,
                                         std::function<bool(const cloud_filter::AddOp&)> queued = {});
// Placeholders at the root and in organisation folders that no longer belong there.
ReconcileOps cleanup_top_level(db::DbConnection& conn, bool orgs_listed, bool workspaces_listed);

// The pass's first commit: the re-created top level and the shares folder's drift.
ReconcileOps top_level_placeholder_ops(db::DbConnection& conn, ListingFlags flags);

// The whole pass: the re-created top level and shares are committed at once through `commit`
// (a non-empty batch only), the workspace contents (less the Adds `ops` already holds) and the
// clean-up are appended to `ops` for the cycle's final commit.
void reconcile_placeholder_tree(db::DbConnection& conn, ListingFlags flags, ReconcileOps& ops,
                                const std::function<void(ReconcileOps)>& commit);

}  // namespace quilta::sync
