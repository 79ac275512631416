// What a local path under the sync root stands for in the stored tree: its container (an
// organisation, a workspace, the shares folder) and the stored item it names, and the two
// placeholder questions every local handler asks (is it one, make this folder one).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud_filter/identity.hpp"
#include "db/connection.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "platform/cloudfiles/types.hpp"
#include "skyvane/errors.hpp"

namespace quilta::local {

inline constexpr std::string_view kSharedWithMe = "Shared with me";

struct LocalContainer {
    struct Root {};
    struct Org {
        db::Org row;
    };
    struct Workspace {
        db::DbWorkspace row;
        std::vector<std::string> rest;  // components below the workspace folder
    };
    struct Shares {
        std::vector<std::string> rest;  // components below "Shared with me"
    };
    struct UnmatchedTopLevel {};
    struct UnmatchedWorkspace {};
    std::variant<Root, Org, Workspace, Shares, UnmatchedTopLevel, UnmatchedWorkspace> value;

    bool is_shares() const { return std::holds_alternative<Shares>(value); }
};

// The components of `path` below `root`, compared exactly; none when `root` is no prefix of it.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// None when `path` is not under the default sync root. Database failures read as no match.
std::optional<LocalContainer> resolve_local_container(db::DbConnection& conn, const std::filesystem::path& path);

// The stored item `path` names (a folder wins over a file of the same name); none when it names
// nothing stored or a lookup fails.
std::optional<cloud_filter::PlaceholderIdentity> resolve_local_path_identity(db::DbConnection& conn,
                                                                             const std::filesystem::path& path);

// The organisation folder joined with the workspace or share folder of `path` (the one component
// for an item directly below the root); none for the root itself or a path outside it.
std::optional<std::filesystem::path> path_container_root(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// Whether the stored rows of a container can be trusted to list it: a missing row under it then
// means a missing item.
enum class NotListedReason { NoCompletedCycle, OrgNotInDatabase, WorkspaceNotInDatabase, WorkspaceNeverNodeSynced,
                             ShareHasNoListingSignal };
std::string_view not_listed_reason_text(NotListedReason reason);
// None: listed.
std::optional<NotListedReason> classify_sweep_container(db::DbConnection& conn, const std::filesystem::path& container);

// False when nothing is at `path` or it is a plain item.
skyvane::ProviderResult<bool> is_path_placeholder(const std::filesystem::path& path);

// Where this process reads and writes the item itself: the layer's backing file for a path
// under a registered root (never through the mount it serves), else the path itself.
std::filesystem::path own_path(const std::filesystem::path& path);

// A handle on the existing directory for its conversion. MutationFailed "open dir({}): {}".
skyvane::ProviderResult<cf::Handle> open_dir(const std::filesystem::path& path);

// Makes the existing plain folder at `path` a placeholder with `identity`, its children listed.
skyvane::ProviderResult<void> convert_dir_to_placeholder(const std::filesystem::path& path,
                                                         const cloud_filter::PlaceholderIdentity& identity,
                                                         bool mark_in_sync);

}  // namespace quilta::local
