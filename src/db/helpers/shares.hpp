// Share rows and the shared read operations over them: the external shares (joined, not inside a
// joined workspace), their folder names under "Shared with me", and lookups by id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

// One field per column of shares, in column order; the JSON columns stay text.
struct DbShare {
    std::int32_t id = 0;
    std::string share_id;
    std::string refreshed;
    std::string title;
    std::string custom_name;
    std::string access_options;
    std::string storage_mode;
    std::string share_category;
    std::string display_type;
    std::string share_level;
    std::string share_type;
    std::string notify;
    std::optional<std::string> parent_type;
    std::optional<std::string> parent_workspace;
    std::optional<std::string> parent_user;
    std::optional<std::string> parent_org;
    std::optional<std::string> creator;
    bool closed = false;
    bool archived = false;
    std::optional<bool> locked;
    std::optional<bool> suspended;
    bool is_orphaned = false;
    bool download_enabled = false;
    bool workspace_style = false;
    bool guest_chat_enabled = false;
    bool intelligence = false;
    std::optional<std::string> share_link;
    std::optional<std::string> custom_url;
    std::optional<std::string> link_1;
    std::optional<std::string> link_2;
    std::optional<std::string> link_3;
    std::optional<std::string> logo;
    std::optional<std::string> background;
    std::optional<std::string> accent_color;
    std::string background_image;
    std::optional<std::int64_t> platform;
    std::optional<std::int64_t> storage;
    std::string capabilities;
    std::string activity_tracking;
    std::string comments;
    std::string event_flow;
    std::string filesystem;
    std::string invite;
    std::string member_visibility;
    std::string multiplayer;
    std::optional<std::string> background_color1;
    std::optional<std::string> background_color2;
    std::optional<std::string> created;
    std::optional<std::string> updated;
    std::optional<std::string> expires;
    std::optional<std::string> deleted;
    std::optional<std::string> description;
    std::optional<std::string> password;
    std::optional<std::string> user_status;
    std::optional<std::string> folder_node_id;
    std::optional<std::string> last_sync_activity;
    bool operator==(const DbShare&) const = default;
};

// Ids (each once) of the shares inside the user's joined workspaces: by parent_workspace, or
// mounted in a folder of such a workspace.
Result<std::vector<std::string>> load_internal_share_ids(DbConnection& conn);

// Joined shares that are not internal, in the order the database returns them.
Result<std::vector<DbShare>> load_external_shares(DbConnection& conn);

// The external shares whose organisation is visible (or that have none), each with its folder
// name under "Shared with me": the title made a safe single path component, tagged with the
// first 8 characters of the custom name (or share id) when titles repeat, and with the whole
// share id when tags still collide, so no two shares ever share a folder.
Result<std::vector<std::pair<DbShare, std::string>>> load_visible_external_shares(DbConnection& conn);

// The folder names for `shares` in their order (the rule above), without the visibility filter.
std::vector<std::string> share_folder_names(const std::vector<DbShare>& shares);

Result<DbShare> load_share_by_id(DbConnection& conn, std::string_view share_id);  // not-found error
Result<std::vector<std::string>> load_share_ids_by_parent_workspaces(DbConnection& conn,
                                                                     std::span<const std::string> workspace_ids);
// The workspace's organisation by its org_domain; "No org domain on workspace" without one.
Result<Org> load_org_for_workspace(DbConnection& conn, const DbWorkspace& workspace);

// One listed share, committing by itself: every column but id, password and last_sync_activity,
// absent optional members neither inserted nor assigned.
VoidResult upsert_share_row(DbConnection& conn, const DbShare& row);

}  // namespace quilta::db
