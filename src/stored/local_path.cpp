/*
 * Turns a stored item's identity into its path under the sync root. resolve_node_local_path climbs
 * from the item through its parent rows, collecting names leaf first, until it reaches an identity
 * that ends the walk. build_path_under_root then joins those names in reverse, passing each
 * through join_name_component, so a bad name fails the whole path instead of being altered.
 */
#include "stored/local_path.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "cloud_filter/names.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/shares.hpp"

namespace quilta::stored {
namespace fs = std::filesystem;
using cloud_filter::PlaceholderIdentity;
using skyvane::ProviderError;
using Kind = PlaceholderIdentity::Kind;

namespace {

ProviderError missing(std::string detail) { return ProviderError::not_found(std::move(detail)); }

// The next identity up from a node whose row names `parent`: the container itself for a
// top-level node, else the parent folder.
PlaceholderIdentity up_from(const std::string& parent, const std::string& container, bool share) {
    // Top-level nodes store the container's own id as their parent, so equality marks the top of
    // the folder chain. The share flag keeps the climb among share kinds, whose rows are loaded by
    // different helpers.
    if (parent == container)
        return share ? PlaceholderIdentity::share(container) : PlaceholderIdentity::workspace(container);
    return share ? PlaceholderIdentity::share_folder(parent) : PlaceholderIdentity::workspace_folder(parent);
}

// Compares whole components as written, without touching the disk. Under root /sync, /sync/a
// matches but /sync2/a does not, though a plain string prefix test would accept it. The root
// itself counts as lying under itself.
bool lies_under(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

}  // namespace

tl::expected<fs::path, std::string> join_name_component(const fs::path& base, std::string_view name) {
    // Must come before the join: the path operator discards base when its right side is absolute.
    if (auto refused = cloud_filter::check_windows_name(name)) return tl::unexpected(std::move(*refused));
    return base / fs::path(std::string(name));
}

skyvane::ProviderResult<fs::path> build_path_under_root(const fs::path& root, std::span<const std::string> leaf_first_names) {
    fs::path joined = root;
    // Walks the names backwards: {"a.txt", "Docs", "Team", "Acme"} becomes
    // root/Acme/Team/Docs/a.txt. An empty list yields the root itself.
    for (auto it = leaf_first_names.rbegin(); it != leaf_first_names.rend(); ++it) {
        auto next = join_name_component(joined, *it);
        if (!next) return tl::unexpected(ProviderError::invalid_name(*it, next.error()));
        joined = std::move(*next);
    }
    // The name check keeps every component inside; this holds even if that check changes.
    if (!lies_under(joined, root))
        return tl::unexpected(ProviderError::invalid_name(joined.string(), fmt::format("resolved outside {}", root.string())));
    return joined;
}

skyvane::ProviderResult<fs::path> resolve_node_local_path(db::DbConnection& conn, const PlaceholderIdentity& identity) {
    PlaceholderIdentity current = identity;
    std::vector<std::string> names;
    auto done = [&]() { return build_path_under_root(base::default_sync_root_path(), names); };
    for (std::size_t steps = 0;; ++steps) {
        // Tested before the visit, so parent rows that form a loop end in an error instead of
        // spinning. A workspace file below 126 folders takes 1 + 126 + 1 = 128 visits and
        // resolves; one folder more is refused.
        if (steps == MAX_DEPTH)
            return tl::unexpected(missing(fmt::format("{} \u2014 folder chain exceeded MAX_DEPTH={}",
                                                      cloud_filter::fmt_placeholder_identity(identity), MAX_DEPTH)));
        // Refers into current, so id must not be read once a case has assigned the next identity
        // to current.
        const std::string& id = current.id;
        switch (current.kind) {
            case Kind::Root: return done();
            case Kind::Org: {
                auto org = db::load_org_by_org_id(conn, id);
                if (!org) return tl::unexpected(missing("org:" + id));
                names.push_back(org->name);
                return done();
            }
            // Adds two names in one visit, the workspace before its organisation to keep the
            // leaf-first order, and ends the walk without a separate step for the organisation.
            case Kind::Workspace: {
                auto ws = db::load_workspace_by_id(conn, id);
                if (!ws) return tl::unexpected(missing("ws:" + id));
                auto org = db::load_org_for_workspace(conn, *ws);
                if (!org) return tl::unexpected(missing(fmt::format("ws:{} (no org)", id)));
                names.push_back(ws->name);
                names.push_back(org->name);
                return done();
            }
            case Kind::WorkspaceFolder: {
                auto row = db::load_workspace_folder_by_folder_id(conn, id);
                if (!row) return tl::unexpected(missing("wsf:" + id));
                names.push_back(row->name);
                // The name is pushed before climbing; the next pass handles the parent folder or
                // the workspace.
                current = up_from(row->parent, row->workspace_id, false);
                break;
            }
            case Kind::WorkspaceFile: {
                auto row = db::load_workspace_file_by_file_id(conn, id);
                if (!row) return tl::unexpected(missing("wsfile:" + id));
                names.push_back(row->name);
                current = up_from(row->parent, row->workspace_id, false);
                break;
            }
            case Kind::SharesDir:
                names.emplace_back(kSharesDirName);
                return done();
            case Kind::Share: {
                auto shares = db::load_visible_external_shares(conn);
                // A failed load is reported as a database error, kept apart from the not-found
                // answer for a share that is missing from the list.
                if (!shares) return tl::unexpected(ProviderError::db_query(shares.error()));
                auto it = std::find_if(shares->begin(), shares->end(),
                                       [&](const auto& pair) { return pair.first.share_id == id; });
                if (it == shares->end())
                    return tl::unexpected(missing(fmt::format("share:{} (not a visible external share)", id)));
                // Uses the name the loader pairs with the share, not one read from the share row.
                names.push_back(it->second);
                // The shares folder is visited as a step of its own, which adds its name and ends
                // the walk. It therefore counts towards MAX_DEPTH, leaving a share file room for
                // 125 folders.
                current = PlaceholderIdentity::shares_dir();
                break;
            }
            case Kind::ShareFolder: {
                auto row = db::load_share_folder_by_folder_id(conn, id);
                if (!row) return tl::unexpected(missing("shf:" + id));
                names.push_back(row->name);
                // Passing share_id as the container makes a top-level folder lead to the share
                // itself, where visibility is checked; a folder of a share that is not visible
                // therefore gets no path.
                current = up_from(row->parent, row->share_id, true);
                break;
            }
            case Kind::ShareFile: {
                auto row = db::load_share_file_by_file_id(conn, id);
                if (!row) return tl::unexpected(missing("shfile:" + id));
                names.push_back(row->name);
                current = up_from(row->parent, row->share_id, true);
                break;
            }
        }
    }
}

}  // namespace quilta::stored
