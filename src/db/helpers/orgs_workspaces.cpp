/*
 * Moves organisation and workspace records between structs and the orgs and workspaces tables.
 * Whole-row reads put a shared column list into a SELECT and pass each row to a decoder that takes
 * columns by position, so a list and its decoder must change together. Upserts collect columns by
 * name and write them under the table's key column, while small UPDATE and DELETE statements
 * handle single flags, times and stale rows. Lookups that must find a row turn absence into an
 * error through required(); the optional ones hand back an empty value.
 */
#include "db/helpers/orgs_workspaces.hpp"

#include "db/sql.hpp"

namespace quilta::db {

// The order is a contract with read_org_row, which names no columns: the n-th name here feeds the
// n-th read there. Swapping two text columns, such as domain and name, would still run but fill
// the wrong members.
const char* const kOrgColumns =
    "id, org_id, refreshed, domain, name, accent_color, background_color, background_mode, background, billing_email, "
    "closed, created, description, facebook, homepage, instagram, locked, logo, owner_defined, parent, "
    "perm_member_manage, plan, storage, subscriber_cancel, subscriber, subscriber_trial_credits, "
    "subscriber_trial_until, suspended, updated, use_background, user_permission, user_status, visible, paused";

// Paired by position with read_workspace_row. A new column has to be added at the same place in
// both, or each member after it takes its neighbour's value.
const char* const kWorkspaceColumns =
    "id, workspace_id, refreshed, accent_color, closed, archived, description, folder_name, locked, logo, name, "
    "perm_join, perm_member_manage, platform, storage, intelligence, suspended, user_status, owner_defined, created, "
    "updated, org_domain, last_sync_activity";

// Each reader call takes the next column, so these statements must stay in the order of
// kOrgColumns. The opt_ reads keep NULL as an empty optional, which upsert_org later leaves out of
// its write.
Org read_org_row(SQLite::Statement& s) {
    RowReader r(s);
    Org o;
    o.id = r.i32();
    o.org_id = r.text();
    o.refreshed = r.text();
    o.domain = r.text();
    o.name = r.text();
    o.accent_color = r.opt_text();
    o.background_color = r.opt_text();
    o.background_mode = r.opt_text();
    o.background = r.opt_text();
    o.billing_email = r.opt_text();
    o.closed = r.opt_bool();
    o.created = r.opt_text();
    o.description = r.opt_text();
    o.facebook = r.opt_text();
    o.homepage = r.opt_text();
    o.instagram = r.opt_text();
    o.locked = r.opt_bool();
    o.logo = r.opt_text();
    o.owner_defined = r.opt_text();
    o.parent = r.opt_text();
    o.perm_member_manage = r.opt_text();
    o.plan = r.opt_text();
    o.storage = r.opt_i64();
    o.subscriber_cancel = r.opt_bool();
    o.subscriber = r.opt_bool();
    o.subscriber_trial_credits = r.opt_i64();
    o.subscriber_trial_until = r.opt_i64();
    o.suspended = r.opt_bool();
    o.updated = r.opt_text();
    o.use_background = r.opt_bool();
    o.user_permission = r.opt_text();
    o.user_status = r.opt_text();
    // These two are plain bools, since the struct has no unset state for them. upsert_org does not
    // write them, so refreshing an organisation from a listing keeps the flags already stored.
    o.visible = r.boolean();
    o.paused = r.boolean();
    return o;
}

// Follows kWorkspaceColumns one read per column. A member read with text() has no NULL state in
// the struct, while an opt_ member tells NULL apart from an empty string.
DbWorkspace read_workspace_row(SQLite::Statement& s) {
    RowReader r(s);
    DbWorkspace w;
    w.id = r.i32();
    w.workspace_id = r.text();
    w.refreshed = r.text();
    w.accent_color = r.opt_text();
    w.closed = r.opt_bool();
    w.archived = r.opt_bool();
    w.description = r.opt_text();
    w.folder_name = r.text();
    w.locked = r.opt_bool();
    w.logo = r.opt_text();
    w.name = r.text();
    w.perm_join = r.text();
    w.perm_member_manage = r.text();
    w.platform = r.opt_i64();
    w.storage = r.opt_i64();
    w.intelligence = r.boolean();
    w.suspended = r.opt_bool();
    w.user_status = r.opt_text();
    w.owner_defined = r.opt_text();
    w.created = r.opt_text();
    w.updated = r.opt_text();
    w.org_domain = r.opt_text();
    w.last_sync_activity = r.opt_text();
    return w;
}

namespace {
// The condition is pasted into the SQL as it stands, so callers pass literal text with ? markers
// and bind the values separately. It may carry a tail too: "org_id = ? LIMIT 1" ends the statement
// as "FROM orgs WHERE org_id = ? LIMIT 1".
std::string org_select(const char* where) { return std::string("SELECT ") + kOrgColumns + " FROM orgs WHERE " + where; }
std::string ws_select(const char* where) {
    return std::string("SELECT ") + kWorkspaceColumns + " FROM workspaces WHERE " + where;
}
}  // namespace

// lookup_row reports a missing row as an empty optional, and required() turns that into an error.
// The caller therefore sees a failure both for an unknown id and for a failed query.
Result<Org> load_org_by_org_id(DbConnection& conn, std::string_view org_id) {
    return required(lookup_row(conn, org_select("org_id = ? LIMIT 1"), {org_id}, read_org_row));
}

// The upsert is keyed on org_id, not on the name. With no ORDER BY, the database picks which row
// comes back if several share a name.
Result<std::optional<Org>> load_org_by_name(DbConnection& conn, std::string_view name) {
    return lookup_row(conn, org_select("name = ? LIMIT 1"), {name}, read_org_row);
}

Result<Org> Org::from_domain(DbConnection& conn, std::string_view domain) {
    return required(lookup_row(conn, org_select("domain = ? LIMIT 1"), {domain}, read_org_row));
}

Result<std::vector<std::pair<std::string, bool>>> load_org_visibility(DbConnection& conn) {
    return lookup_rows(conn, "SELECT org_id, visible FROM orgs", {}, [](SQLite::Statement& s) {
        RowReader r(s);
        // The id is read into a local first because C++ leaves the evaluation order of function
        // arguments open. With both reads inside the constructor call, visible could be read from
        // the first column.
        auto id = r.text();
        return std::pair<std::string, bool>(std::move(id), r.boolean());
    });
}

Result<DbWorkspace> load_workspace_by_id(DbConnection& conn, std::string_view workspace_id) {
    return required(lookup_row(conn, ws_select("workspace_id = ? LIMIT 1"), {workspace_id}, read_workspace_row));
}

// A workspace whose org_domain is NULL cannot match here, because in SQL a comparison with NULL is
// not true.
Result<std::optional<DbWorkspace>> load_workspace_by_org_domain_and_name(DbConnection& conn, std::string_view org_domain,
                                                                         std::string_view name) {
    return lookup_row(conn, ws_select("org_domain = ? AND name = ? LIMIT 1"), {org_domain, name}, read_workspace_row);
}

Result<std::vector<std::string>> load_workspace_ids_by_user_status(DbConnection& conn, std::string_view user_status) {
    return lookup_rows(conn, "SELECT workspace_id FROM workspaces WHERE user_status = ?", {user_status},
                       [](SQLite::Statement& s) { return RowReader(s).text(); });
}

// Columns are matched by name here, so their order is free, unlike in the decoder.
Result<std::int64_t> upsert_org(DbConnection& conn, const Org& row) {
    return db_try([&]() -> std::int64_t {
        UpsertColumns c;
        c.text("org_id", row.org_id);
        c.text("refreshed", row.refreshed);
        c.text("domain", row.domain);
        c.text("name", row.name);
        c.opt_text("accent_color", row.accent_color);
        c.opt_text("background_color", row.background_color);
        c.opt_text("background_mode", row.background_mode);
        c.opt_text("background", row.background);
        c.opt_text("billing_email", row.billing_email);
        c.opt_flag("closed", row.closed);
        c.opt_text("created", row.created);
        c.opt_text("description", row.description);
        c.opt_text("facebook", row.facebook);
        c.opt_text("homepage", row.homepage);
        c.opt_text("instagram", row.instagram);
        c.opt_flag("locked", row.locked);
        c.opt_text("logo", row.logo);
        c.opt_text("owner_defined", row.owner_defined);
        c.opt_text("parent", row.parent);
        c.opt_text("perm_member_manage", row.perm_member_manage);
        c.opt_text("plan", row.plan);
        c.opt_i64("storage", row.storage);
        c.opt_flag("subscriber_cancel", row.subscriber_cancel);
        c.opt_flag("subscriber", row.subscriber);
        c.opt_i64("subscriber_trial_credits", row.subscriber_trial_credits);
        c.opt_i64("subscriber_trial_until", row.subscriber_trial_until);
        c.opt_flag("suspended", row.suspended);
        c.opt_text("updated", row.updated);
        c.opt_flag("use_background", row.use_background);
        c.opt_text("user_permission", row.user_permission);
        c.opt_text("user_status", row.user_status);
        c.exec(conn, "orgs", "org_id");
        // The connection reports the count of its latest write, so this has to follow the upsert
        // directly. Another write in between would replace the number.
        return conn.db().getChanges();
    });
}

// A row stamped exactly `stamp` stays. A refresh therefore upserts the listed rows with the new
// stamp first and deletes afterwards; run the other way round, it would remove rows still listed.
// Text order matches time order only while stamps share one fixed-width format: as text, "9" sorts
// after "10".
Result<std::int64_t> delete_stale_orgs(DbConnection& conn, std::string_view stamp) {
    return exec_bound(conn, "DELETE FROM `orgs` WHERE (`orgs`.`refreshed` < ?)",
                      [&](SQLite::Statement& s) { s.bind(1, std::string(stamp)); });
}

// SQLite counts a matched row even if it already held this value, so 1 means the organisation
// exists, not that its flag flipped.
Result<std::int64_t> set_org_visible(DbConnection& conn, std::string_view org_id, bool visible) {
    return exec_bound(conn, "UPDATE `orgs` SET `visible` = ? WHERE (`orgs`.`org_id` = ?)", [&](SQLite::Statement& s) {
        s.bind(1, visible ? 1 : 0);
        s.bind(2, std::string(org_id));
    });
}

// Members that are not optional are written as they are, so a partly filled struct would overwrite
// a stored name with an empty string and intelligence with false. Leaving out last_sync_activity
// keeps a listing from undoing set_workspace_last_sync_activity.
VoidResult upsert_workspace(DbConnection& conn, const DbWorkspace& row) {
    return db_try([&] {
        UpsertColumns c;
        c.text("workspace_id", row.workspace_id);
        c.text("refreshed", row.refreshed);
        c.opt_text("accent_color", row.accent_color);
        c.opt_flag("closed", row.closed);
        c.opt_flag("archived", row.archived);
        c.opt_text("description", row.description);
        c.text("folder_name", row.folder_name);
        c.opt_flag("locked", row.locked);
        c.opt_text("logo", row.logo);
        c.text("name", row.name);
        c.text("perm_join", row.perm_join);
        c.text("perm_member_manage", row.perm_member_manage);
        c.opt_i64("platform", row.platform);
        c.opt_i64("storage", row.storage);
        c.flag("intelligence", row.intelligence);
        c.opt_flag("suspended", row.suspended);
        c.opt_text("user_status", row.user_status);
        c.opt_text("owner_defined", row.owner_defined);
        c.opt_text("created", row.created);
        c.opt_text("updated", row.updated);
        c.opt_text("org_domain", row.org_domain);
        c.exec(conn, "workspaces", "workspace_id");
    });
}

Result<std::int64_t> set_workspace_last_sync_activity(DbConnection& conn, std::string_view workspace_id,
                                                      std::string_view timestamp) {
    return db_try([&]() -> std::int64_t {
        auto s = conn.prepare("UPDATE `workspaces` SET `last_sync_activity` = ? WHERE (`workspaces`.`workspace_id` = ?)");
        // A string_view need not end in a null character, so a std::string is built for the bind.
        // The statement keeps its own copy of the text, so the temporary may go away before exec.
        s->bind(1, std::string(timestamp));
        s->bind(2, std::string(workspace_id));
        return s->exec();
    });
}

}  // namespace quilta::db
