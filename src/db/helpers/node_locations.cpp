/*
 * Finds where a node sits in the local tree by reading one row per call from the workspace, share,
 * file and folder tables. The public functions differ only in their SQL and tuple type; a shared
 * template binds the id, steps once and turns the row into the tuple. Nothing is written and no
 * state is kept between calls, so a caller climbs the tree by passing a returned parent to the
 * next lookup.
 */
#include "db/helpers/node_locations.hpp"

#include "db/sql.hpp"

namespace quilta::db {
namespace {

// The tuple's type decides how a column is read: std::string for one that must hold text, OptText
// for one that may be NULL. Another type, such as int, takes the optional branch and fails to
// compile.
template <class T>
T read_column(RowReader& r) {
    if constexpr (std::is_same_v<T, std::string>) return r.text();
    else return r.opt_text();
}

// SELECT {columns} FROM {table} WHERE ({table}.{by} = ?) LIMIT ?, the first row as a tuple.
template <class... T>
Lookup<T...> lookup(DbConnection& conn, const std::string& sql, std::string_view id) {
    // The types in T must follow the order of the SELECT list. The compiler can't check this: with
    // three strings, swapping parent and name in the SQL would still build and return them in each
    // other's place.
    return db_try([&]() -> std::optional<std::tuple<T...>> {
        auto s = conn.prepare(sql);
        s->bind(1, std::string(id));
        s->bind(2, 1);
        if (!s->executeStep()) return std::nullopt;
        RowReader r(*s);
        // Braced initialisation reads the columns left to right.
        return std::tuple<T...>{read_column<T>(r)...};
    });
}

}  // namespace

Lookup<OptText, std::string> lookup_workspace_name(DbConnection& conn, std::string_view workspace_id) {
    return lookup<OptText, std::string>(
        conn, "SELECT workspaces.org_domain, workspaces.name FROM workspaces WHERE (workspaces.workspace_id = ?) LIMIT ?",
        workspace_id);
}

// The parent workspace is optional here, so a share without one still yields its title.
Lookup<std::string, OptText> lookup_share_title(DbConnection& conn, std::string_view share_id) {
    return lookup<std::string, OptText>(
        conn, "SELECT shares.title, shares.parent_workspace FROM shares WHERE (shares.share_id = ?) LIMIT ?", share_id);
}

Lookup<std::string, std::string, std::string> lookup_workspace_file(DbConnection& conn, std::string_view file_id) {
    return lookup<std::string, std::string, std::string>(
        conn,
        "SELECT workspace_files.workspace_id, workspace_files.parent, workspace_files.name FROM workspace_files "
        "WHERE (workspace_files.file_id = ?) LIMIT ?",
        file_id);
}

// Passing the returned parent back in climbs one level; the climb ends with none where no folder
// row has that id.
Lookup<std::string, std::string, std::string> lookup_workspace_folder(DbConnection& conn, std::string_view folder_id) {
    return lookup<std::string, std::string, std::string>(
        conn,
        "SELECT workspace_folders.workspace_id, workspace_folders.parent, workspace_folders.name FROM workspace_folders "
        "WHERE (workspace_folders.folder_id = ?) LIMIT ?",
        folder_id);
}

Lookup<std::string> lookup_share_root_folder_name(DbConnection& conn, std::string_view share_id) {
    return lookup<std::string>(
        conn, "SELECT workspace_folders.name FROM workspace_folders WHERE (workspace_folders.share_id = ?) LIMIT ?",
        share_id);
}

// Reads folder, parent and workspace from a single row, so the three belong together even when
// several rows carry the share id.
Lookup<std::string, std::string, std::string> lookup_share_root_folder(DbConnection& conn, std::string_view share_id) {
    return lookup<std::string, std::string, std::string>(
        conn,
        "SELECT workspace_folders.folder_id, workspace_folders.parent, workspace_folders.workspace_id "
        "FROM workspace_folders WHERE (workspace_folders.share_id = ?) LIMIT ?",
        share_id);
}

Lookup<std::string, std::string, std::string> lookup_share_file(DbConnection& conn, std::string_view file_id) {
    return lookup<std::string, std::string, std::string>(
        conn,
        "SELECT share_files.share_id, share_files.parent, share_files.name FROM share_files "
        "WHERE (share_files.file_id = ?) LIMIT ?",
        file_id);
}

Lookup<std::string, std::string, std::string> lookup_share_folder(DbConnection& conn, std::string_view folder_id) {
    return lookup<std::string, std::string, std::string>(
        conn,
        "SELECT share_folders.share_id, share_folders.parent, share_folders.name FROM share_folders "
        "WHERE (share_folders.folder_id = ?) LIMIT ?",
        folder_id);
}

// Leaves out the share id, for callers that already know which share they are in.
Lookup<std::string, std::string> lookup_share_folder_name(DbConnection& conn, std::string_view folder_id) {
    return lookup<std::string, std::string>(
        conn,
        "SELECT share_folders.name, share_folders.parent FROM share_folders WHERE (share_folders.folder_id = ?) LIMIT ?",
        folder_id);
}

}  // namespace quilta::db
