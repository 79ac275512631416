/*
 * Compares the placeholder folders on disk with the organisations, workspaces and shares in the
 * database, and builds the Add, Rename and Delete operations that bring them together. Folders are
 * matched by the identity they carry, so a renamed container is recognised under its old name.
 * reconcile_placeholder_tree sets the order: top-level folders are handed to `commit` first, then
 * workspace contents are walked, then stale folders are collected. The listing flags guard the
 * deletes of folders the database no longer accounts for, because an incomplete listing does not
 * prove that a container is gone.
 */
#include "sync/reconcile_placeholders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud_filter/names.hpp"
#include "cloud_filter/quarantine.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/placeholder_queries.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "local/reconcile.hpp"
#include "local/tree.hpp"

namespace quilta::sync {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using cfo::PlaceholderIdentity;

namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::reconcile");

constexpr std::string_view kSharedFolder = local::kSharedWithMe;

struct Entry {
    fs::path path;  // under the sync root, as operations name it
    // The file name's bytes as found on disk, which need not be valid UTF-8; callers check before
    // comparing it with a service name.
    std::string name;
    bool directory = false;
};

// Lists `dir` through the layer's backing folder, never through the mount this process serves;
// entries that cannot be read are left out.
tl::expected<std::vector<Entry>, std::error_code> list_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(local::own_path(dir), ec);
    if (ec) return tl::unexpected(ec);
    std::vector<Entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        // symlink_status does not follow links, so a link to a directory is not taken for a
        // directory and is never probed as a placeholder.
        const auto type = it->symlink_status(kind_ec).type();
        if (kind_ec) continue;
        auto name = it->path().filename().string();
        // Braced initialisers are evaluated left to right, so the path is built before `name` is
        // moved from; the order of these fields matters.
        out.push_back({dir / name, std::move(name), type == fs::file_type::directory});
    }
    return out;
}

// lstat makes a dangling link count as an existing item, so a rename will not land on it. Any
// lstat failure reads as absent.
bool exists_locally(const fs::path& path) {
    struct stat st{};
    return ::lstat(local::own_path(path).c_str(), &st) == 0;
}

bool is_directory_locally(const fs::path& path) {
    struct stat st{};
    return ::lstat(local::own_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

cfo::AddOp folder_add(const fs::path& parent, std::string identifier, std::string name, std::string created,
                      std::string modified) {
    return {parent, std::move(identifier),
            cfo::ItemMetadata{std::move(name), cfo::ItemKind::Directory, 0, std::move(created), std::move(modified), true}};
}

// The placeholder directories of `dir` by identity text; a later one replaces an earlier twin.
// An unreadable identity is left out: such a folder is never renamed on a guess.
std::unordered_map<std::string, fs::path> index_placeholder_dirs(const fs::path& dir) {
    std::unordered_map<std::string, fs::path> out;
    auto entries = list_dir(dir);
    // A folder that cannot be listed gives an empty index, so no rename is found and the caller
    // queues an Add instead.
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (!e.directory) continue;
        auto probed = cfo::probe_placeholder_identity(e.path);
        if (probed && *probed) out[cfo::fmt_placeholder_identity(**probed)] = e.path;
    }
    return out;
}

// A container folder found under an old name follows the new one, as a share folder does; a
// local item at the new name keeps both, and the caller adds the new folder as before.
bool rename_to_current_name(const std::unordered_map<std::string, fs::path>& index, const std::string& identifier,
                            const fs::path& old_parent, const fs::path& new_path, ReconcileOps& ops) {
    auto found = index.find(identifier);
    if (found == index.end()) return false;
    // The check looks where the folder stands today, under `old_parent`, because the parent's own
    // rename may be queued but not yet applied.
    const fs::path current_target = old_parent / new_path.filename();
    if (found->second == current_target) return false;
    if (exists_locally(current_target)) {
        logger.warn("reconcile: a local item holds the renamed folder's new name; keeping both",
                    {{"path", current_target.string()}, {"old_path", found->second.string()}, {"identifier", identifier}});
        return false;
    }
    logger.info("reconcile: folder renamed on the service; renaming its placeholder",
                {{"old_path", found->second.string()}, {"new_path", new_path.string()}, {"identifier", identifier}});
    // The source is named under the new parent, since the parent's rename comes earlier in the
    // same list. With organisation Old becoming New and workspace A becoming B, the disk holds
    // Old/A, the check above looks at Old/B, and the operation reads New/A to New/B. Operations
    // must therefore be applied in order.
    ops.push_back(cfo::RenameOp{new_path.parent_path() / found->second.filename(), new_path, identifier});
    return true;
}

// Falls back to the last refresh stamp when the service gave no creation time.
std::string org_created(const db::DbOrg& org) { return org.created.value_or(org.refreshed); }

}  // namespace

// Creates nothing on disk. A name that passes the Windows check gives the path the folder should
// have; one that fails is quarantined under a label such as `<org: NAME>`, and the empty result
// tells the caller to skip it.
std::optional<fs::path> ensure_top_level_placeholder(const fs::path& parent, std::string_view name,
                                                     const PlaceholderIdentity& identity, std::string_view kind) {
    auto bad = cfo::check_windows_name(name);
    if (!bad) return parent / std::string(name);
    cfo::quarantine_item(parent / fmt::format("<{}: {}>", kind, name), cfo::fmt_placeholder_identity(identity),
                         cfo::Unrepresentable{std::string(name), *bad});
    return std::nullopt;
}

// Queues what is missing at the top: each visible organisation, its joined workspaces and the
// shared folder. A folder that exists under an old name is renamed, which keeps its contents, and
// only otherwise is a new one added.
ReconcileOps recover_top_level(db::DbConnection& conn) {
    const fs::path root = base::default_sync_root_path();
    auto orgs = db::load_visible_orgs(conn);
    if (!orgs) {
        logger.warn("recover_top_level: failed to load visible orgs", {{"error", orgs.error().message}});
        // A failed read returns no operations at all, the shared folder's included.
        return {};
    }
    ReconcileOps ops;
    std::uint64_t orgs_recovered = 0, workspaces_recovered = 0, renamed = 0;
    // Built on first need, because it probes every directory in the root; when all folders are in
    // place it is never built.
    std::optional<std::unordered_map<std::string, fs::path>> root_index;
    for (const auto& org : *orgs) {
        auto dir = ensure_top_level_placeholder(root, org.name, PlaceholderIdentity::org(org.org_id), "org");
        if (!dir) continue;
        fs::path on_disk = *dir;  // where the organisation folder stands before this commit
        // Both name and identity must match. A folder of the right name with another identity, or
        // none, does not count as this organisation's.
        if (!local::placeholder_has_identity(*dir, PlaceholderIdentity::org(org.org_id))) {
            if (!root_index) root_index = index_placeholder_dirs(root);
            const std::string id = "org:" + org.org_id;
            if (rename_to_current_name(*root_index, id, root, *dir, ops)) {
                // The rename is only queued, so the workspaces still have to be looked up under
                // the old path.
                on_disk = root_index->at(id);
                ++renamed;
            } else {
                ops.push_back(folder_add(root, id, org.name, org_created(org), org.refreshed));
                ++orgs_recovered;
            }
        }
        // Reached for a newly added organisation too. Its folder does not exist yet, so the
        // workspace index comes out empty and the workspaces are queued as Adds behind the
        // parent's Add.
        auto workspaces = db::load_joined_workspaces(conn, org);
        if (!workspaces) {
            logger.warn("recover_top_level: failed to load workspaces",
                        {{"org_id", org.org_id}, {"error", workspaces.error().message}});
            // Skips only this organisation's workspaces; operations already queued stay, and the
            // remaining organisations are still handled.
            continue;
        }
        std::optional<std::unordered_map<std::string, fs::path>> org_index;
        for (const auto& ws : *workspaces) {
            const auto identity = PlaceholderIdentity::workspace(ws.workspace_id);
            auto ws_dir = ensure_top_level_placeholder(*dir, ws.name, identity, "workspace");
            if (!ws_dir || local::placeholder_has_identity(*ws_dir, identity)) continue;
            // Indexes the folder where it stands now; under the new path there would be nothing to
            // list before the commit.
            if (!org_index) org_index = index_placeholder_dirs(on_disk);
            const std::string id = "ws:" + ws.workspace_id;
            if (rename_to_current_name(*org_index, id, on_disk, *ws_dir, ops)) {
                ++renamed;
                continue;
            }
            ops.push_back(folder_add(*dir, id, ws.name, ws.refreshed, ws.refreshed));
            ++workspaces_recovered;
        }
    }
    // The shared folder is wanted even when there are no shares, and it carries no dates because
    // no database row stands behind it.
    if (!local::placeholder_has_identity(root / std::string(kSharedFolder), PlaceholderIdentity::shares_dir()))
        ops.push_back(folder_add(root, "shares", std::string(kSharedFolder), "", ""));
    if (orgs_recovered == 0 && workspaces_recovered == 0)
        logger.trace("recover_top_level: no missing top-level placeholders", {{"renamed", renamed}});
    else
        logger.info("recover_top_level: missing top-level placeholders detected",
                    {{"orgs_recovered", orgs_recovered}, {"workspaces_recovered", workspaces_recovered}, {"renamed", renamed}});
    return ops;
}

// Matches external shares with the folders in the shared directory by share id: unknown ones are
// added, renamed ones follow, and ones without a visible share are deleted if the listings allow
// it.
ReconcileOps reconcile_shares_dir(db::DbConnection& conn, bool orgs_listed, bool shares_listed) {
    const fs::path shared = base::default_sync_root_path() / std::string(kSharedFolder);
    auto shares = db::load_visible_external_shares(conn);
    if (!shares) {
        logger.warn("reconcile_shares_dir: failed to load external shares", {{"error", shares.error().message}});
        return {};
    }
    std::unordered_map<std::string, fs::path> on_disk;
    std::vector<std::string> disk_order;  // the map's ids in listing order, for a stable delete order
    if (auto entries = list_dir(shared); !entries) {
        // A missing directory simply means no share folders yet, so every share becomes an Add.
        // Any other error stops the pass, as existing folders would look missing.
        if (entries.error() != std::errc::no_such_file_or_directory) {
            logger.warn("reconcile_shares_dir: read_dir failed", {{"error", entries.error().message()}});
            return {};
        }
    } else {
        for (const auto& e : *entries) {
            if (!e.directory) continue;
            auto probed = cfo::probe_placeholder_identity(e.path);
            if (!probed) {
                logger.warn("reconcile_shares_dir: identity check failed",
                            {{"path", e.path.string()}, {"error", probed.error().text()}});
                continue;
            }
            // Folders without an identity, or with one of another kind, are not this function's to
            // judge.
            if (!*probed || (*probed)->kind != PlaceholderIdentity::Kind::Share) continue;
            // Must run before the assignment below, so that each id enters the order once. Folders
            // A, B and a second A give the order A, B, with A's path being the second folder.
            if (!on_disk.contains((*probed)->id)) disk_order.push_back((*probed)->id);
            on_disk[(*probed)->id] = e.path;
        }
    }
    ReconcileOps ops, deletes;
    std::uint64_t adds = 0, renames = 0, removed = 0, refused = 0;
    std::unordered_set<std::string> listed;
    for (const auto& [share, folder] : *shares) {
        // Recorded before the name is checked, so a share whose new name is quarantined still
        // counts as listed and its folder is not deleted below.
        listed.insert(share.share_id);
        const std::string id = "share:" + share.share_id;
        if (auto found = on_disk.find(share.share_id); found != on_disk.end()) {
            const auto current = found->second.filename().string();
            auto target = ensure_top_level_placeholder(shared, folder, PlaceholderIdentity::share(share.share_id), "share");
            // The new name cannot be used on disk, so the folder keeps its present one.
            if (!target) continue;
            if (current != folder || !base::is_valid_utf8(current)) {
                ops.push_back(cfo::RenameOp{found->second, *target, id});
                ++renames;
            }
            continue;
        }
        ops.push_back(folder_add(shared, id, folder, share.refreshed, share.refreshed));
        ++adds;
    }
    for (const auto& share_id : disk_order) {
        if (listed.contains(share_id)) continue;
        const auto& path = on_disk.at(share_id);
        // Both listings must be complete. If either is not, the share may only be absent from this
        // cycle's answer, so its folder is counted as refused and left for a later cycle.
        if (orgs_listed && shares_listed) {
            logger.info("reconcile_shares_dir: removing stale external-share placeholder",
                        {{"path", path.string()}, {"share_id", share_id}});
            deletes.push_back(cfo::DeleteOp{path});
            ++removed;
        } else {
            ++refused;
        }
    }
    // Deletes follow every Add and Rename.
    for (auto& d : deletes) ops.push_back(std::move(d));
    if (refused > 0)
        logger.info("reconcile_shares_dir: container listing incomplete this cycle \u2014 declining to judge unexpected share "
                    "placeholders",
                    {{"refused", refused}, {"orgs_listed", orgs_listed}, {"shares_listed", shares_listed}});
    if (adds + renames + removed > 0)
        logger.info("reconcile_shares_dir: external-share drift corrected",
                    {{"adds", adds}, {"renames", renames}, {"deletes", removed}});
    else if (refused == 0)
        logger.trace("reconcile_shares_dir: external shares in sync");
    return ops;
}

// Walks each joined workspace's tree and collects what is missing below it. `queued` answers
// whether an Add is already waiting, so the walk need not build a second copy of it.
ReconcileOps reconcile_workspace_contents(db::DbConnection& conn,
                                         std::function<bool(const cfo::AddOp&)> queued) {
    const fs::path root = base::default_sync_root_path();
    auto orgs = db::load_visible_orgs(conn);
    if (!orgs) {
        logger.warn("reconcile_workspace_contents: failed to load visible orgs", {{"error", orgs.error().message}});
        return {};
    }
    ReconcileOps ops;
    // One walk serves all workspaces, so its counters are totals for the whole pass.
    local::ReconcileWalk walk;
    walk.queued = std::move(queued);
    for (const auto& org : *orgs) {
        auto dir = ensure_top_level_placeholder(root, org.name, PlaceholderIdentity::org(org.org_id), "org");
        // A folder that is not there has no tree to compare; creating it is the work of
        // recover_top_level.
        if (!dir || !is_directory_locally(*dir)) continue;
        auto workspaces = db::load_joined_workspaces(conn, org);
        if (!workspaces) {
            logger.warn("reconcile_workspace_contents: failed to load workspaces",
                        {{"org_id", org.org_id}, {"error", workspaces.error().message}});
            continue;
        }
        for (const auto& ws : *workspaces) {
            auto ws_dir =
                ensure_top_level_placeholder(*dir, ws.name, PlaceholderIdentity::workspace(ws.workspace_id), "workspace");
            if (!ws_dir || !is_directory_locally(*ws_dir)) continue;
            local::reconcile_workspace_tree(conn, *ws_dir, ws.workspace_id, ops, walk);
        }
    }
    if (walk.adds > 0)
        logger.info("reconcile_workspace_contents: missing children queued",
                    {{"adds", walk.adds}, {"repaired", walk.repaired}});
    else
        logger.trace("reconcile_workspace_contents: workspace trees in sync");
    return ops;
}

namespace {

// Judges the directories inside one visible organisation's folder. `gate` permits deletes; while
// it is false, each folder that would go is added to `refused` instead.
void cleanup_org_children(db::DbConnection& conn, const db::DbOrg& org, const fs::path& folder, bool gate,
                          ReconcileOps& ops, std::uint64_t& refused) {
    auto workspaces = db::load_joined_workspaces(conn, org);
    if (!workspaces) {
        logger.warn("cleanup_org_children: failed to load workspaces; skipping",
                    {{"org_id", org.org_id}, {"error", workspaces.error().message}});
        // Must stop here: going on with an empty set would make every workspace folder look stale.
        return;
    }
    std::unordered_set<std::string> ids, names;
    for (const auto& ws : *workspaces) {
        ids.insert(ws.workspace_id);
        names.insert(ws.name);
    }
    auto entries = list_dir(folder);
    if (!entries) {
        logger.warn("cleanup_org_children: read_dir failed", {{"path", folder.string()}, {"error", entries.error().message()}});
        return;
    }
    for (const auto& e : *entries) {
        if (!e.directory) continue;
        auto probed = cfo::probe_placeholder_identity(e.path);
        if (!probed) {
            logger.warn("cleanup_org_children: identity check failed", {{"path", e.path.string()}, {"error", probed.error().text()}});
            continue;
        }
        // No identity means the directory is not a placeholder, such as one the user made, so it
        // is never queued for deletion.
        if (!*probed) continue;
        const auto& identity = **probed;
        if (identity.kind == PlaceholderIdentity::Kind::Workspace) {
            // A joined workspace is kept whatever its folder is called; renaming is left to
            // recover_top_level.
            if (ids.contains(identity.id)) continue;
            if (!gate) {
                ++refused;
                continue;
            }
            logger.info("cleanup_org_children: removing stale workspace placeholder",
                        {{"path", e.path.string()}, {"workspace_id", identity.id}});
            ops.push_back(cfo::DeleteOp{e.path});
            continue;
        }
        const auto kind = cfo::log_placeholder_identity(identity);
        // The identity is of another kind, but the name is one a joined workspace should hold.
        // Deleting on such a contradiction could take a wanted folder, so it is only reported.
        if (base::is_valid_utf8(e.name) && names.contains(e.name)) {
            logger.warn("cleanup_org_children: identity mismatch but name matches a joined workspace; leaving placeholder in place",
                        {{"path", e.path.string()}, {"kind", kind}});
            continue;
        }
        if (!gate) {
            ++refused;
            continue;
        }
        logger.info("cleanup_org_children: removing unexpected placeholder under org", {{"path", e.path.string()}, {"kind", kind}});
        ops.push_back(cfo::DeleteOp{e.path});
    }
}

}  // namespace

// Looks at each placeholder directory in the sync root, descends into those of visible
// organisations, and queues the others for deletion when the listings were complete.
ReconcileOps cleanup_top_level(db::DbConnection& conn, bool orgs_listed, bool workspaces_listed) {
    const fs::path root = base::default_sync_root_path();
    auto entries = list_dir(root);
    if (!entries) {
        logger.warn("cleanup_top_level: read_dir(sync_root) failed", {{"error", entries.error().message()}});
        return {};
    }
    auto orgs = db::load_visible_orgs(conn);
    if (!orgs) {
        logger.warn("cleanup_top_level: failed to load visible orgs", {{"error", orgs.error().message}});
        return {};
    }
    std::unordered_set<std::string> org_names;
    for (const auto& o : *orgs) org_names.insert(o.name);
    // Workspace folders need both listings, since a gap in either can hide a workspace.
    // Organisation folders further down depend on `orgs_listed` alone.
    const bool gate = orgs_listed && workspaces_listed;
    ReconcileOps ops;
    std::uint64_t refused = 0;
    for (const auto& e : *entries) {
        if (!e.directory) continue;
        auto probed = cfo::probe_placeholder_identity(e.path);
        if (!probed) {
            logger.warn("cleanup_top_level: identity check failed", {{"path", e.path.string()}, {"error", probed.error().text()}});
            continue;
        }
        if (!*probed) continue;
        const auto& identity = **probed;
        using K = PlaceholderIdentity::Kind;
        // The shared folder is permanent, and its contents are handled by reconcile_shares_dir.
        if (identity.kind == K::SharesDir) continue;
        if (identity.kind == K::Org) {
            // Looked up by id because the folder may still bear an old name. The lookup can also
            // return a hidden organisation, so `visible` is tested separately.
            auto org = db::load_org_by_org_id(conn, identity.id);
            if (org && org->visible) {
                cleanup_org_children(conn, *org, e.path, gate, ops, refused);
                continue;
            }
            // Only a missing row is a gone organisation; a failed read judges nothing this pass.
            if (!org && !db::is_not_found(org.error())) {
                logger.warn("cleanup_top_level: failed to read org; leaving its placeholder",
                            {{"path", e.path.string()}, {"org_id", identity.id}, {"error", org.error().message}});
                ++refused;
                continue;
            }
            // Reached by an organisation with no row and by one whose row is hidden; both folders
            // go, but only after a complete listing.
            if (!orgs_listed) {
                ++refused;
                continue;
            }
            logger.info("cleanup_top_level: removing stale org placeholder", {{"path", e.path.string()}, {"org_id", identity.id}});
            ops.push_back(cfo::DeleteOp{e.path});
            continue;
        }
        const auto kind = cfo::log_placeholder_identity(identity);
        if (base::is_valid_utf8(e.name) && org_names.contains(e.name)) {
            logger.warn("cleanup_top_level: identity mismatch but name matches a visible org; leaving placeholder in place",
                        {{"path", e.path.string()}, {"kind", kind}});
            continue;
        }
        if (!orgs_listed) {
            ++refused;
            continue;
        }
        logger.info("cleanup_top_level: removing unexpected placeholder at sync root", {{"path", e.path.string()}, {"kind", kind}});
        ops.push_back(cfo::DeleteOp{e.path});
    }
    if (refused > 0)
        logger.info("cleanup_top_level: container listing incomplete this cycle \u2014 declining to judge stale placeholders",
                    {{"refused", refused}, {"orgs_listed", orgs_listed}, {"workspaces_listed", workspaces_listed}});
    if (!ops.empty())
        logger.info("cleanup_top_level: stale placeholders queued for delete", {{"count", ops.size()}});
    else if (refused == 0)
        logger.trace("cleanup_top_level: no stale placeholders found");
    return ops;
}

// Recovery comes first so that the shared folder's own Add stands ahead of the Adds for the shares
// inside it.
ReconcileOps top_level_placeholder_ops(db::DbConnection& conn, ListingFlags flags) {
    auto first = recover_top_level(conn);
    auto shares = reconcile_shares_dir(conn, flags.orgs_listed, flags.shares_listed);
    for (auto& op : shares) first.push_back(std::move(op));
    return first;
}

// `ops` is both input and output: it arrives with the cycle's own operations and leaves with the
// tree's missing items and stale deletes appended. The top-level operations go to `commit` and do
// not join it.
void reconcile_placeholder_tree(db::DbConnection& conn, ListingFlags flags, ReconcileOps& ops,
                                const std::function<void(ReconcileOps)>& commit) {
    auto first = top_level_placeholder_ops(conn, flags);
    // Applied now, so the steps below find the re-created folders in place.
    if (!first.empty() && commit) commit(std::move(first));
    // The cycle's own Adds are not applied yet, so on a first sync the walk below finds every item
    // missing and builds the same Add again: an Add equal to one already in the list is left out
    // (a file's as the walk finds it), or each operation would be held and applied twice.
    // The list's Adds by the hash of their identifier, sorted, to their index: a map of a first
    // sync's million identifiers took ~100 MB beside the list it pointed into.
    const std::hash<std::string_view> hash;
    // Holds indexes rather than pointers, so the entries stay valid when `ops` reallocates as the
    // loop below appends to it.
    std::vector<std::pair<std::size_t, std::size_t>> queued;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (const auto* add = std::get_if<cfo::AddOp>(&ops[i])) queued.emplace_back(hash(add->identifier), i);
    // Pairs sort by hash and then by index, which puts equal hashes side by side for the binary
    // search.
    std::sort(queued.begin(), queued.end());
    auto is_queued = [&](const cfo::AddOp& add) {
        const auto h = hash(add.identifier);
        // Starts at the first pair with this hash, as no index is below 0. With (5,0), (5,3),
        // (9,1) and hash 5 it compares operations 0 and 3 and stops at 9. The full comparison is
        // needed because different identifiers can share a hash, and equal identifiers can come
        // with different metadata.
        for (auto it = std::lower_bound(queued.begin(), queued.end(), std::pair<std::size_t, std::size_t>{h, 0});
             it != queued.end() && it->first == h; ++it)
            if (std::get<cfo::AddOp>(ops[it->second]) == add) return true;
        return false;
    };
    for (auto& op : reconcile_workspace_contents(conn, is_queued)) {
        // Filters once more for Adds the walk returned without asking, such as directories.
        if (const auto* add = std::get_if<cfo::AddOp>(&op); add && is_queued(*add)) continue;
        ops.push_back(std::move(op));
    }
    // Swapping with an empty vector gives the memory back before the cleanup runs; clear() would
    // keep the capacity.
    std::vector<std::pair<std::size_t, std::size_t>>().swap(queued);
    // Runs last, so it lists the root after the top-level renames were committed, and its deletes
    // end up behind all other operations.
    for (auto& op : cleanup_top_level(conn, flags.orgs_listed, flags.workspaces_listed)) ops.push_back(std::move(op));
}

}  // namespace quilta::sync
