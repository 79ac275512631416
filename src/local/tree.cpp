/*
 * Maps local paths to stored items and answers what the local handlers ask about an item on disk.
 * A path is cut into its components below the sync root; the first two are matched against the
 * organisations and workspaces, or the first against the shares folder, and the remaining names
 * are walked down the stored folder tree. The container found is a variant, which both the
 * identity lookup and the listing check visit. The functions at the end work on the disk side:
 * they probe for a placeholder, find the backing path and convert a folder. Nothing is kept
 * between calls.
 */
#include "local/tree.hpp"

#include <fmt/format.h>

#include "base/paths.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/shares.hpp"
#include "platform/cloudfiles/cfapi.hpp"

namespace quilta::local {

namespace fs = std::filesystem;
using cloud_filter::PlaceholderIdentity;

std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& path) {
    auto ir = root.begin(), ip = path.begin();
    for (; ir != root.end(); ++ir) {
        if (ir->empty()) continue;  // a trailing separator
        // Whole components are compared, so a root /a/b is no prefix of /a/bc/d, which a
        // comparison of the plain text would accept.
        if (ip == path.end() || *ir != *ip) return std::nullopt;
        ++ip;
    }
    std::vector<std::string> out;
    // With root /s the path /s/Org/Docs/a.txt yields Org, Docs, a.txt. Empty components are
    // dropped, so /s/Org/ gives the same list as /s/Org, and the root itself gives an empty list
    // rather than none.
    for (; ip != path.end(); ++ip)
        if (!ip->empty()) out.push_back(ip->string());
    return out;
}

std::optional<LocalContainer> resolve_local_container(db::DbConnection& conn, const fs::path& path) {
    auto parts = components_below(base::default_sync_root_path(), path);
    if (!parts) return std::nullopt;
    if (parts->empty()) return LocalContainer{LocalContainer::Root{}};
    // Organisations are asked first: one that bears the name of the shares folder wins over it,
    // and the fixed name counts only when no row was found.
    auto org = db::load_org_by_name(conn, (*parts)[0]);
    if (!org || !*org) {
        if ((*parts)[0] == kSharedWithMe)
            return LocalContainer{LocalContainer::Shares{std::vector<std::string>(parts->begin() + 1, parts->end())}};
        return LocalContainer{LocalContainer::UnmatchedTopLevel{}};
    }
    if (parts->size() == 1) return LocalContainer{LocalContainer::Org{std::move(**org)}};
    // The workspace name is looked up within the organisation's domain, so two organisations may
    // each have a workspace of the same name.
    auto ws = db::load_workspace_by_org_domain_and_name(conn, (*org)->domain, (*parts)[1]);
    if (!ws || !*ws) return LocalContainer{LocalContainer::UnmatchedWorkspace{}};
    // Org/Docs/x/y.txt gives the workspace Docs with x and y.txt as its rest; Org/Docs alone gives
    // an empty rest, which stands for the workspace folder itself.
    return LocalContainer{
        LocalContainer::Workspace{std::move(**ws), std::vector<std::string>(parts->begin() + 2, parts->end())}};
}

namespace {

// Walks `rest` down one container's stored tree; the twins differ only in their lookups.
template <class FolderLookup, class FileLookup>
std::optional<PlaceholderIdentity> walk(const std::string& container_id, const std::vector<std::string>& rest,
                                        FolderLookup folder_of, FileLookup file_of, PlaceholderIdentity::Kind folder_kind,
                                        PlaceholderIdentity::Kind file_kind) {
    // Items at the top of a container have the container's id as their parent, so the walk begins
    // with it and goes on with the id of each folder matched.
    std::string parent = container_id;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const bool last = i + 1 == rest.size();
        auto folder = folder_of(parent, rest[i]);
        // A failed folder lookup is treated like a missing folder: for the last name the file
        // lookup is still tried, for an earlier one the walk ends.
        if (folder && *folder) {
            if (last) return PlaceholderIdentity{folder_kind, (*folder)->folder_id};
            parent = (*folder)->folder_id;
            continue;
        }
        // Only the last name may be a file. For x/y/z.txt a missing folder y ends the walk here,
        // since nothing below it can be reached.
        if (!last) return std::nullopt;
        auto file = file_of(parent, rest[i]);
        if (!file) return std::nullopt;
        return PlaceholderIdentity{file_kind, file->file_id};
    }
    // Reached only with an empty `rest`, which both callers answer themselves before they call;
    // the last name returns from inside the loop.
    return std::nullopt;
}

}  // namespace

std::optional<PlaceholderIdentity> resolve_local_path_identity(db::DbConnection& conn, const fs::path& path) {
    auto container = resolve_local_container(conn, path);
    if (!container) return std::nullopt;
    using K = PlaceholderIdentity::Kind;
    return std::visit(
        [&](auto& c) -> std::optional<PlaceholderIdentity> {
            using T = std::decay_t<decltype(c)>;
            // The alternatives have different members, so the branches must be `if constexpr`:
            // c.row and c.rest are then compiled only for the types that have them.
            if constexpr (std::is_same_v<T, LocalContainer::Root>) {
                return PlaceholderIdentity::root();
            } else if constexpr (std::is_same_v<T, LocalContainer::Org>) {
                return PlaceholderIdentity::org(c.row.org_id);
            } else if constexpr (std::is_same_v<T, LocalContainer::Workspace>) {
                if (c.rest.empty()) return PlaceholderIdentity::workspace(c.row.workspace_id);
                const auto& ws = c.row.workspace_id;
                return walk(
                    ws, c.rest,
                    [&](const std::string& parent, const std::string& name) {
                        return db::load_workspace_folder_by_workspace_id_parent_name(conn, ws, parent, name);
                    },
                    [&](const std::string& parent, const std::string& name) {
                        return db::load_workspace_files_by_workspace_id_parent_name(conn, ws, parent, name);
                    },
                    K::WorkspaceFolder, K::WorkspaceFile);
            } else if constexpr (std::is_same_v<T, LocalContainer::Shares>) {
                if (c.rest.empty()) return PlaceholderIdentity::shares_dir();
                auto shares = db::load_visible_external_shares(conn);
                if (!shares) return std::nullopt;
                // The path holds the folder name the listing pairs with a share, so that name is
                // compared. The first match decides, whatever the walk below it finds.
                for (const auto& [share, name] : *shares) {
                    if (name != c.rest[0]) continue;
                    if (c.rest.size() == 1) return PlaceholderIdentity::share(share.share_id);
                    // This refers into `shares`, which has to outlive the walk because the two
                    // lookups capture the id by reference.
                    const auto& id = share.share_id;
                    std::vector<std::string> below(c.rest.begin() + 1, c.rest.end());
                    return walk(
                        id, below,
                        [&](const std::string& parent, const std::string& n) {
                            return db::load_share_folder_by_share_id_parent_name(conn, id, parent, n);
                        },
                        [&](const std::string& parent, const std::string& n) {
                            return db::load_share_files_by_share_id_parent_name(conn, id, parent, n);
                        },
                        K::ShareFolder, K::ShareFile);
                }
                return std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        container->value);
}

// Works on the path alone, without database or disk: root/Org/Docs/x/y.txt gives root/Org/Docs,
// and root/notes.txt gives root/notes.txt.
std::optional<fs::path> path_container_root(const fs::path& root, const fs::path& path) {
    auto parts = components_below(root, path);
    if (!parts || parts->empty()) return std::nullopt;
    fs::path out = root / (*parts)[0];
    if (parts->size() > 1) out /= (*parts)[1];
    return out;
}

std::string_view not_listed_reason_text(NotListedReason reason) {
    switch (reason) {
        case NotListedReason::NoCompletedCycle: return "no sync cycle has completed on this database";
        case NotListedReason::OrgNotInDatabase: return "org not in the database";
        case NotListedReason::WorkspaceNotInDatabase: return "workspace not in the database";
        case NotListedReason::WorkspaceNeverNodeSynced: return "workspace has never completed a node sync";
        case NotListedReason::ShareHasNoListingSignal: return "no completed-listing signal exists for a share";
    }
    // Reached only for a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn when a new reason lacks its text.
    return "";
}

std::optional<NotListedReason> classify_sweep_container(db::DbConnection& conn, const fs::path& container) {
    auto found = resolve_local_container(conn, container);
    // A path outside the sync root shares this reason with an unknown top-level folder.
    // NoCompletedCycle is not among the answers given here.
    if (!found) return NotListedReason::OrgNotInDatabase;
    return std::visit(
        [](const auto& c) -> std::optional<NotListedReason> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, LocalContainer::Workspace>) {
                // Without recorded sync activity the absence of a row proves nothing: the item may
                // simply not have been fetched yet.
                if (c.row.last_sync_activity) return std::nullopt;
                return NotListedReason::WorkspaceNeverNodeSynced;
            } else if constexpr (std::is_same_v<T, LocalContainer::Shares>) {
                return NotListedReason::ShareHasNoListingSignal;
            } else if constexpr (std::is_same_v<T, LocalContainer::UnmatchedTopLevel>) {
                return NotListedReason::OrgNotInDatabase;
            } else if constexpr (std::is_same_v<T, LocalContainer::UnmatchedWorkspace>) {
                return NotListedReason::WorkspaceNotInDatabase;
            } else {
                // The root and a matched organisation count as listed without a further test.
                return std::nullopt;
            }
        },
        found->value);
}

// Three answers are possible, and callers have to keep the error apart from false: an unreadable
// placeholder taken for a plain item would be created a second time.
skyvane::ProviderResult<bool> is_path_placeholder(const fs::path& path) {
    auto probed = cloud_filter::probe_placeholder_identity(path);
    if (!probed) return tl::unexpected(probed.error());
    return probed->has_value();
}

fs::path own_path(const fs::path& path) {
    auto backing = cf::BackingPathOf(path.string());
    if (!backing) return path;
    return *backing;
}

// On success the caller owns the handle and has to close it.
skyvane::ProviderResult<cf::Handle> open_dir(const fs::path& path) {
    std::error_code ec;
    // The kind is checked at the backing path, while the handle is opened on the given path. For
    // an existing item that is no folder `ec` stays clear, so the message has to supply its own
    // text.
    if (!fs::is_directory(own_path(path), ec))
        return tl::unexpected(skyvane::ProviderError::mutation_failed(
            fmt::format("open dir({}): {}", path.string(), ec ? ec.message() : std::string("Not a directory"))));
    auto handle = cf::CreateFileW(path.string());
    if (!handle)
        return tl::unexpected(skyvane::ProviderError::mutation_failed(
            fmt::format("open dir({}): {}", path.string(), handle.error().text())));
    return *handle;
}

skyvane::ProviderResult<void> convert_dir_to_placeholder(const fs::path& path, const PlaceholderIdentity& identity,
                                                         bool mark_in_sync) {
    auto handle = open_dir(path);
    if (!handle) return tl::unexpected(handle.error());
    auto text = cloud_filter::fmt_placeholder_identity(identity);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // The shares folders are listed from the service; any other folder converted here already
    // holds its children on disk, so nothing is to be listed for it.
    std::uint32_t flags = mark_in_sync ? cf::convert_flags::kMarkInSync : 0u;
    using K = PlaceholderIdentity::Kind;
    if (identity.kind == K::SharesDir || identity.kind == K::Share) flags |= cf::convert_flags::kEnableOnDemandPopulation;
    auto converted = cloud_filter::convert_to_placeholder_raw(*handle, bytes, flags);
    // Closed before the result is looked at, so the error return does not leak the handle.
    cf::CloseHandle(*handle);
    if (!converted)
        return tl::unexpected(skyvane::ProviderError::mutation_failed(
            fmt::format("CfConvertToPlaceholder({}, dir): {}", path.string(), converted.error().text())));
    return {};
}

}  // namespace quilta::local
