// Organisation and workspace rows, their shared lookups and the listing writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

struct Org {
    std::int32_t id = 0;
    std::string org_id;
    std::string refreshed;
    std::string domain;
    std::string name;
    std::optional<std::string> accent_color;
    std::optional<std::string> background_color;
    std::optional<std::string> background_mode;
    std::optional<std::string> background;
    std::optional<std::string> billing_email;
    std::optional<bool> closed;
    std::optional<std::string> created;
    std::optional<std::string> description;
    std::optional<std::string> facebook;
    std::optional<std::string> homepage;
    std::optional<std::string> instagram;
    std::optional<bool> locked;
    std::optional<std::string> logo;
    std::optional<std::string> owner_defined;
    std::optional<std::string> parent;
    std::optional<std::string> perm_member_manage;
    std::optional<std::string> plan;
    std::optional<std::int64_t> storage;
    std::optional<bool> subscriber_cancel;
    std::optional<bool> subscriber;
    std::optional<std::int64_t> subscriber_trial_credits;
    std::optional<std::int64_t> subscriber_trial_until;
    std::optional<bool> suspended;
    std::optional<std::string> updated;
    std::optional<bool> use_background;
    std::optional<std::string> user_permission;
    std::optional<std::string> user_status;
    bool visible = true;
    bool paused = false;
    bool operator==(const Org&) const = default;

    // The organisation whose domain is `domain`; no row is the not-found error.
    static Result<Org> from_domain(DbConnection& conn, std::string_view domain);
};
using DbOrg = Org;

struct DbWorkspace {
    std::int32_t id = 0;
    std::string workspace_id;
    std::string refreshed;
    std::optional<std::string> accent_color;
    std::optional<bool> closed;
    std::optional<bool> archived;
    std::optional<std::string> description;
    std::string folder_name;
    std::optional<bool> locked;
    std::optional<std::string> logo;
    std::string name;
    std::string perm_join;
    std::string perm_member_manage;
    std::optional<std::int64_t> platform;
    std::optional<std::int64_t> storage;
    bool intelligence = false;
    std::optional<bool> suspended;
    std::optional<std::string> user_status;
    std::optional<std::string> owner_defined;
    std::optional<std::string> created;
    std::optional<std::string> updated;
    std::optional<std::string> org_domain;
    std::optional<std::string> last_sync_activity;
    bool operator==(const DbWorkspace&) const = default;
};

// Column lists in table order, for callers that decode whole rows of these tables themselves.
extern const char* const kOrgColumns;
extern const char* const kWorkspaceColumns;
Org read_org_row(SQLite::Statement& row);
DbWorkspace read_workspace_row(SQLite::Statement& row);

Result<Org> load_org_by_org_id(DbConnection& conn, std::string_view org_id);                    // not-found error
Result<std::optional<Org>> load_org_by_name(DbConnection& conn, std::string_view name);         // absent when none
inline Result<Org> load_orgs_by_domain(DbConnection& conn, std::string_view domain) { return Org::from_domain(conn, domain); }
Result<std::vector<std::pair<std::string, bool>>> load_org_visibility(DbConnection& conn);      // (org_id, visible)

// One listed organisation, inside the caller's transaction. `id`, `visible` and `paused` are never
// written; an absent optional member is neither inserted nor assigned. Rows written.
Result<std::int64_t> upsert_org(DbConnection& conn, const Org& row);
// Deletes the rows whose `refreshed` sorts before `stamp` (text comparison); rows deleted.
Result<std::int64_t> delete_stale_orgs(DbConnection& conn, std::string_view stamp);
// Rows changed (0 when no such organisation).
Result<std::int64_t> set_org_visible(DbConnection& conn, std::string_view org_id, bool visible);

Result<DbWorkspace> load_workspace_by_id(DbConnection& conn, std::string_view workspace_id);   // not-found error
Result<std::optional<DbWorkspace>> load_workspace_by_org_domain_and_name(DbConnection& conn, std::string_view org_domain,
                                                                         std::string_view name);
Result<std::vector<std::string>> load_workspace_ids_by_user_status(DbConnection& conn, std::string_view user_status);

// One listed workspace (all columns but id and last_sync_activity), committing by itself. An
// absent optional member is neither inserted nor assigned, so it never clears a stored value.
VoidResult upsert_workspace(DbConnection& conn, const DbWorkspace& row);
// Rows changed (0 when no such workspace).
Result<std::int64_t> set_workspace_last_sync_activity(DbConnection& conn, std::string_view workspace_id,
                                                      std::string_view timestamp);

}  // namespace quilta::db
