/*
 * Reads, marks and deletes the folder rows of workspaces and shares, and translates between local
 * folder ids and server ids. The public functions are thin wrappers that choose a row type;
 * templates do the work, and a traits record supplies the table and column names. Full-row reads
 * pass from select_all() through a lookup helper into decode(), and these two must agree on the
 * column order. Bulk changes go through id chunks, one statement for each chunk. The code keeps no
 * state of its own: everything lives in the database behind the caller's connection.
 */
#include "db/helpers/folder_nodes.hpp"

#include "db/helpers/node_row_head.hpp"
#include "db/sql.hpp"

namespace quilta::db {
namespace {

// Left undefined on purpose of the type check: only row types with a specialization below can
// instantiate the helpers.
template <class Row>
struct FolderTable;

template <>
struct FolderTable<WorkspaceFolder> {
    static constexpr const char* table = "workspace_folders";
    static constexpr const char* container = "workspace_id";
    static constexpr const char* share_attr = "share_id";
    static constexpr auto container_field = &WorkspaceFolder::workspace_id;
    static constexpr auto share_field = &WorkspaceFolder::share_id;
};
template <>
struct FolderTable<ShareFolder> {
    static constexpr const char* table = "share_folders";
    static constexpr const char* container = "share_id";
    // In share_folders the name share_id is already taken by the container column, so the optional
    // share reference has a column and a field of its own name. In workspace_folders share_id is
    // that reference.
    static constexpr const char* share_attr = "share_id_field";
    static constexpr auto container_field = &ShareFolder::share_id;
    static constexpr auto share_field = &ShareFolder::share_id_field;
};

// Nineteen columns, read by position in decode(). Change both together, and keep the share column
// between is_share_root and lock_info.
template <class Row>
std::string select_all() {
    using T = FolderTable<Row>;
    return std::string("SELECT id, folder_id, ") + T::container +
           ", refreshed, name, parent, version, created, modified, restricted, dmca, locked, is_share_root, " +
           T::share_attr + ", lock_info, server_folder_id, missing_since, change_seq, seen_in_listing FROM " + T::table;
}

template <class Row>
Row decode(SQLite::Statement& s) {
    RowReader r(s);
    Row f;
    // Takes the nine leading columns that folders have in common with files and leaves the reader
    // at restricted.
    read_node_row_head(r, f, &Row::folder_id, FolderTable<Row>::container_field);
    f.restricted = r.boolean();
    f.dmca = r.boolean();
    f.locked = r.boolean();
    // Stays optional, so a NULL in the column remains distinguishable from a stored false.
    f.is_share_root = r.opt_bool();
    // Writes through the pointer to member from the traits: the value goes to share_id for a
    // workspace folder and to share_id_field for a share folder.
    f.*FolderTable<Row>::share_field = r.opt_text();
    f.lock_info = r.opt_text();
    f.server_folder_id = r.opt_text();
    f.missing_since = r.opt_text();
    f.change_seq = r.i64();
    f.seen_in_listing = r.boolean();
    return f;
}

// Leaves an absent row as an empty optional inside a successful result, so each caller decides
// whether absence is an error. `where` is SQL text with placeholders, and the values belong in
// `binds`.
template <class Row>
Result<std::optional<Row>> load_opt(DbConnection& conn, const std::string& where,
                                    std::initializer_list<std::string_view> binds) {
    return lookup_row(conn, select_all<Row>() + " WHERE " + where, binds, decode<Row>);
}

template <class Row>
Result<Row> by_folder_id(DbConnection& conn, std::string_view folder_id) {
    // A lookup by id expects the row to exist, so absence becomes the not-found error here, unlike
    // in by_parent_name.
    return required(load_opt<Row>(conn, "folder_id = ? LIMIT 1", {folder_id}));
}

template <class Row>
Result<std::optional<Row>> by_parent_name(DbConnection& conn, std::string_view container, std::string_view parent,
                                          std::string_view name) {
    // An empty optional means that the parent has no folder of this name in the container, which
    // is a normal answer. An error means that the query itself failed.
    return load_opt<Row>(conn, std::string(FolderTable<Row>::container) + " = ? AND parent = ? AND name = ? LIMIT 1",
                         {container, parent, name});
}

template <class Row>
Result<std::string> folder_id_by_server_id(DbConnection& conn, std::string_view container, std::string_view server_id) {
    // The container's own id stands for itself on both sides, so it is returned without a query.
    if (server_id == container) return std::string(server_id);
    auto r = lookup_row(conn,
                        std::string("SELECT folder_id FROM ") + FolderTable<Row>::table +
                            " WHERE server_folder_id = ? LIMIT 1",
                        {server_id}, [](SQLite::Statement& s) { return RowReader(s).text(); });
    if (!r) return tl::unexpected(r.error());
    // An id without a row comes back unchanged. With a row of folder_id L1 and server_folder_id
    // S1, S1 gives L1, while an unknown S9 gives S9. Success therefore does not prove that a local
    // row exists.
    return r->value_or(std::string(server_id));
}

// Two kinds of absence are kept apart: no row for the folder is the not-found error, while a row
// whose server_folder_id is NULL is a success with an empty optional. required() removes only the
// outer optional, the one for the row.
template <class Row>
Result<std::optional<std::string>> server_id_of(DbConnection& conn, std::string_view folder_id) {
    return required(lookup_row(conn,
                               std::string("SELECT server_folder_id FROM ") + FolderTable<Row>::table +
                                   " WHERE folder_id = ? LIMIT 1",
                               {folder_id}, [](SQLite::Statement& s) { return RowReader(s).opt_text(); }));
}

// Accepts an id of either kind and gives the server id: for a row with L1 and S1, both L1 and S1
// lead to S1. As in server_id_of, an existing row without a server id yields an empty optional and
// not an error.
template <class Row>
Result<std::optional<std::string>> server_id_by_any_id(DbConnection& conn, std::string_view id) {
    return required(lookup_row(conn,
                               std::string("SELECT server_folder_id FROM ") + FolderTable<Row>::table +
                                   " WHERE folder_id = ? OR server_folder_id = ? LIMIT 1",
                               {id, id}, [](SQLite::Statement& s) { return RowReader(s).opt_text(); }));
}

// UPDATE {table} SET missing_since = ? WHERE folder_id IN (...) [AND missing_since IS NULL], chunked.
template <class Row>
Result<std::int64_t> set_missing_since(DbConnection& conn, std::span<const std::string> ids,
                                       const std::optional<std::string>& value, bool only_unset) {
    // With only_unset, rows that already have a value are skipped and left out of the count, so an
    // earlier strike keeps its time.
    return for_each_id_chunk(ids, [&](std::span<const std::string> chunk) {
        return db_try([&]() -> std::int64_t {
            SQLite::Statement s(conn.db(), std::string("UPDATE ") + FolderTable<Row>::table +
                                               " SET missing_since = ? WHERE " + in_condition("folder_id", chunk.size()) +
                                               (only_unset ? " AND missing_since IS NULL" : ""));
            // The value comes first in the statement, so the ids start at placeholder 2.
            bind_opt(s, 1, value);
            bind_texts(s, 2, chunk);
            return s.exec();
        });
    });
}

// DELETE FROM {table} WHERE folder_id IN (...), chunked.
template <class Row>
Result<std::int64_t> delete_by_ids(DbConnection& conn, std::span<const std::string> ids) {
    // Removes just the listed rows; this statement does not touch child folders or files, whose
    // parent would still name the deleted folder.
    return for_each_id_chunk(ids, [&](std::span<const std::string> chunk) {
        return db_try([&]() -> std::int64_t {
            SQLite::Statement s(conn.db(), std::string("DELETE FROM ") + FolderTable<Row>::table + " WHERE " +
                                               in_condition("folder_id", chunk.size()));
            bind_texts(s, 1, chunk);
            return s.exec();
        });
    });
}

}  // namespace

Result<WorkspaceFolder> WorkspaceFolder::from_external_id(DbConnection& conn, std::string_view folder_id) {
    return by_folder_id<WorkspaceFolder>(conn, folder_id);
}
Result<ShareFolder> ShareFolder::from_external_id(DbConnection& conn, std::string_view folder_id) {
    return by_folder_id<ShareFolder>(conn, folder_id);
}

// Finds direct children only, and by parent id alone, without a container condition. Walking a
// whole tree takes one call for each folder.
Result<std::vector<WorkspaceFolder>> load_workspace_folders_by_parent(DbConnection& conn, std::string_view parent) {
    return lookup_rows(conn, select_all<WorkspaceFolder>() + " WHERE parent = ?", {parent}, decode<WorkspaceFolder>);
}
Result<std::vector<ShareFolder>> load_share_folders_by_parent(DbConnection& conn, std::string_view parent) {
    return lookup_rows(conn, select_all<ShareFolder>() + " WHERE parent = ?", {parent}, decode<ShareFolder>);
}

Result<std::optional<WorkspaceFolder>> load_workspace_folder_by_workspace_id_parent_name(
    DbConnection& conn, std::string_view workspace_id, std::string_view parent, std::string_view name) {
    return by_parent_name<WorkspaceFolder>(conn, workspace_id, parent, name);
}
Result<std::optional<ShareFolder>> load_share_folder_by_share_id_parent_name(DbConnection& conn, std::string_view share_id,
                                                                            std::string_view parent,
                                                                            std::string_view name) {
    return by_parent_name<ShareFolder>(conn, share_id, parent, name);
}

// The workspace id serves only to recognize the root; the query itself matches on server_folder_id
// alone.
Result<std::string> load_workspace_folder_id_by_server_id(DbConnection& conn, std::string_view workspace_id,
                                                          std::string_view server_folder_id) {
    return folder_id_by_server_id<WorkspaceFolder>(conn, workspace_id, server_folder_id);
}
Result<std::string> load_share_folder_id_by_server_id(DbConnection& conn, std::string_view share_id,
                                                      std::string_view server_folder_id) {
    return folder_id_by_server_id<ShareFolder>(conn, share_id, server_folder_id);
}

Result<std::optional<std::string>> load_workspace_folder_server_id(DbConnection& conn, std::string_view folder_id) {
    return server_id_of<WorkspaceFolder>(conn, folder_id);
}
Result<std::optional<std::string>> load_share_folder_server_id(DbConnection& conn, std::string_view folder_id) {
    return server_id_of<ShareFolder>(conn, folder_id);
}

Result<std::optional<std::string>> load_workspace_folder_server_id_by_any_id(DbConnection& conn, std::string_view id) {
    return server_id_by_any_id<WorkspaceFolder>(conn, id);
}
Result<std::optional<std::string>> load_share_folder_server_id_by_any_id(DbConnection& conn, std::string_view id) {
    return server_id_by_any_id<ShareFolder>(conn, id);
}

Result<std::vector<std::string>> load_workspace_folder_share_ids_by_workspace_ids(
    DbConnection& conn, std::span<const std::string> workspace_ids) {
    // The last argument is appended after the id condition, which is why it begins with a space
    // and AND. Filtering out NULL leaves only folders that carry a share id. The select has no
    // DISTINCT, so it can yield the same share id for more than one folder.
    return select_texts_by_ids(conn, "SELECT share_id FROM workspace_folders", "workspace_id", workspace_ids,
                               " AND share_id IS NOT NULL");
}

// Suitable for repeated calls: folders that are already marked, or carry any other value in
// missing_since, stay untouched.
Result<std::int64_t> mark_workspace_folders_missing(DbConnection& conn, std::span<const std::string> folder_ids,
                                                    std::string_view timestamp) {
    return set_missing_since<WorkspaceFolder>(conn, folder_ids, std::string(timestamp), true);
}
Result<std::int64_t> mark_share_folders_missing(DbConnection& conn, std::span<const std::string> folder_ids,
                                                std::string_view timestamp) {
    return set_missing_since<ShareFolder>(conn, folder_ids, std::string(timestamp), true);
}
// Replaces any existing value; passing an empty optional resets the folders to not missing.
Result<std::int64_t> update_share_folders_missing_since_by_folder_id(DbConnection& conn,
                                                                     std::span<const std::string> folder_ids,
                                                                     const std::optional<std::string>& value) {
    return set_missing_since<ShareFolder>(conn, folder_ids, value, false);
}
Result<std::int64_t> update_workspace_folders_missing_since_by_folder_id(DbConnection& conn,
                                                                         std::span<const std::string> folder_ids,
                                                                         const std::optional<std::string>& value) {
    return set_missing_since<WorkspaceFolder>(conn, folder_ids, value, false);
}

// Ids that match no row add nothing to the returned count, so a result below the number of ids is
// not a failure.
Result<std::int64_t> delete_workspace_folders_by_ids(DbConnection& conn, std::span<const std::string> folder_ids) {
    return delete_by_ids<WorkspaceFolder>(conn, folder_ids);
}
Result<std::int64_t> delete_share_folders_by_ids(DbConnection& conn, std::span<const std::string> folder_ids) {
    return delete_by_ids<ShareFolder>(conn, folder_ids);
}

}  // namespace quilta::db
