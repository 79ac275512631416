/*
 * Read-only queries that lead from visible organisations to their joined workspaces and on to the
 * contents of one folder. Whole organisation and workspace rows reuse the shared column lists and
 * decoders; narrower queries decode in place. No transaction is opened here, so functions that run
 * several queries see one consistent state only if the caller holds one. Errors are passed up,
 * except in the folder name lookup, which turns them into an empty result.
 */
#include "db/helpers/placeholder_queries.hpp"

#include "db/sql.hpp"

namespace quilta::db {

Result<std::vector<DbOrg>> load_visible_orgs(DbConnection& conn) {
    return lookup_rows(conn, std::string("SELECT ") + kOrgColumns + " FROM orgs WHERE visible = 1", {}, read_org_row);
}

// Workspaces are tied to their organisation by domain, not by org_id, so org.domain is the only
// member of `org` used.
Result<std::vector<DbWorkspace>> load_joined_workspaces(DbConnection& conn, const DbOrg& org) {
    return lookup_rows(conn,
                       std::string("SELECT ") + kWorkspaceColumns +
                           " FROM workspaces WHERE ((workspaces.org_domain = ?) AND (workspaces.user_status = ?))",
                       {org.domain, "joined"}, read_workspace_row);
}

// Collects the ids first and then loads each folder through the shared single-row loader, so n
// mounts cost n + 1 queries.
Result<std::vector<DbWorkspaceFolder>> load_share_mount_folders(DbConnection& conn) {
    auto ids = lookup_rows(conn, "SELECT folder_id FROM workspace_folders WHERE (workspace_folders.share_id IS NOT NULL)",
                           {}, [](SQLite::Statement& s) { return RowReader(s).text(); });
    if (!ids) return tl::unexpected(ids.error());
    std::vector<DbWorkspaceFolder> rows;
    rows.reserve(ids->size());
    for (const auto& id : *ids) {
        auto row = load_workspace_folder_by_folder_id(conn, id);
        if (!row) return tl::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

std::optional<std::pair<std::string, std::string>> lookup_folder_name_and_parent(DbConnection& conn,
                                                                                 std::string_view folder_id) {
    auto row = lookup_row(conn,
                          "SELECT name, parent FROM workspace_folders WHERE (workspace_folders.folder_id = ?) LIMIT 1",
                          {folder_id}, [](SQLite::Statement& s) {
                              RowReader r(s);
                              auto name = r.text();
                              return std::pair<std::string, std::string>(std::move(name), r.text());
                          });
    // The result holds an optional: this test catches a failed query, while a missing row passes
    // it and is returned below as the empty optional inside.
    if (!row) return std::nullopt;
    return *row;
}

Result<WorkspaceChildren> load_workspace_children(DbConnection& conn, std::string_view workspace_id,
                                                  std::string_view parent_id) {
    WorkspaceChildren out;
    // parent_id is bound twice, the second time to leave out a folder recorded as its own parent.
    // Without that, such a folder would be listed as its own child and a recursive walk would not
    // end.
    auto folders = lookup_rows(conn,
                               "SELECT folder_id, name FROM workspace_folders WHERE workspace_id = ? AND parent = ? "
                               "AND folder_id != ?",
                               {workspace_id, parent_id, parent_id}, [](SQLite::Statement& s) {
                                   RowReader r(s);
                                   ChildFolder f;
                                   f.folder_id = r.text();
                                   f.name = r.text();
                                   return f;
                               });
    if (!folders) return tl::unexpected(folders.error());
    auto files = lookup_rows(conn, "SELECT file_id, name, size FROM workspace_files WHERE workspace_id = ? AND parent = ?",
                             {workspace_id, parent_id}, [](SQLite::Statement& s) {
                                 RowReader r(s);
                                 ChildFile f;
                                 f.file_id = r.text();
                                 f.name = r.text();
                                 f.size = r.i64();
                                 return f;
                             });
    if (!files) return tl::unexpected(files.error());
    // Filled only after both queries succeeded, so a caller never gets folders without their
    // files.
    out.folders = std::move(*folders);
    out.files = std::move(*files);
    return out;
}

}  // namespace quilta::db
