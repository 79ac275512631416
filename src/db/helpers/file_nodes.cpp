// One implementation serves both twin tables; a small traits record names the table and its
// container column.
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"

#include "db/helpers/node_row_head.hpp"
#include "db/sql.hpp"

namespace quilta::db {
namespace {

// The primary template is declared but not defined, so using these helpers with a row type that
// has no specialization below fails to compile instead of building SQL for a wrong table.
template <class Row>
struct FileTable;

template <>
struct FileTable<WorkspaceFile> {
    static constexpr const char* table = "workspace_files";
    static constexpr const char* container = "workspace_id";
    // The pointer to member lets decode() fill the container column although the two row structs
    // name that field differently.
    static constexpr auto container_field = &WorkspaceFile::workspace_id;
};
template <>
struct FileTable<ShareFile> {
    static constexpr const char* table = "share_files";
    static constexpr const char* container = "share_id";
    static constexpr auto container_field = &ShareFile::share_id;
};

// The column order here is a contract with decode(), which reads by position and not by name. A
// column added, dropped or moved in one must change the same way in the other, or later values
// land in the wrong fields. Only the traits' constants are concatenated into the text; no caller
// value enters it.
template <class Row>
std::string select_all() {
    using T = FileTable<Row>;
    return std::string("SELECT id, file_id, ") + T::container +
           ", refreshed, name, parent, version, created, modified, size, hash, hash_algo, mimetype, mimecategory, "
           "restricted, dmca, locked, lock_info, metadata, node_type, zero_since, server_file_id, missing_since, "
           "change_seq, seen_in_listing, pending_hash, pending_size FROM " +
           T::table;
}

// Reads the 27 selected columns in sequence. Each call on the reader takes the next column, so the
// assignments cannot be reordered even though they look independent.
template <class Row>
Row decode(SQLite::Statement& s) {
    RowReader r(s);
    Row f;
    // Consumes the nine leading columns, id to modified, that file and folder rows have in common.
    // The reader must stand at size afterwards.
    read_node_row_head(r, f, &Row::file_id, FileTable<Row>::container_field);
    f.size = r.i64();
    f.hash = r.text();
    f.hash_algo = r.text();
    f.mimetype = r.text();
    f.mimecategory = r.text();
    f.restricted = r.boolean();
    f.dmca = r.boolean();
    f.locked = r.boolean();
    // The opt_ reads are for columns where NULL has its own meaning, such as a missing_since that
    // was never set; they keep NULL apart from an empty text.
    f.lock_info = r.opt_text();
    f.metadata = r.opt_text();
    f.node_type = r.text();
    f.zero_since = r.opt_text();
    f.server_file_id = r.opt_text();
    f.missing_since = r.opt_text();
    f.change_seq = r.i64();
    f.seen_in_listing = r.boolean();
    f.pending_hash = r.text();
    f.pending_size = r.i64();
    return f;
}

// Runs the full select with `where` placed after WHERE, so that text may also carry ORDER BY and
// LIMIT. It must hold SQL only, with one entry in `binds` for each question mark, in order.
// required() turns an empty lookup into the not-found error, so callers never receive a
// default-built row.
template <class Row>
Result<Row> load_one(DbConnection& conn, const std::string& where, std::initializer_list<std::string_view> binds) {
    return required(lookup_row(conn, select_all<Row>() + " WHERE " + where, binds, decode<Row>));
}

template <class Row>
Result<std::int64_t> delete_by_ids(DbConnection& conn, std::span<const std::string> ids) {
    if (ids.empty()) {
        // The statement still runs, matching nothing.
        return db_try([&]() -> std::int64_t {
            // The condition 1=0 holds for no row, so the count is 0, but preparing the statement
            // still reports an error such as a missing table. It also avoids building an IN list
            // without ids.
            return conn.prepare(std::string("DELETE FROM ") + FileTable<Row>::table + " WHERE 1=0")->exec();
        });
    }
    // Each chunk is a statement of its own, and the counts are added up: 20000 ids run as 8000,
    // 8000 and 4000. No transaction is opened in this function, so a caller that needs all chunks
    // or none has to hold one around the call.
    return for_each_id_chunk(ids, [&](std::span<const std::string> chunk) {
        return db_try([&]() -> std::int64_t {
            // The text depends on the chunk size, because the condition needs one placeholder for
            // each id; a shorter last chunk therefore gets a different statement.
            SQLite::Statement s(conn.db(), std::string("DELETE FROM ") + FileTable<Row>::table + " WHERE " +
                                               in_condition("file_id", chunk.size()));
            bind_texts(s, 1, chunk);
            return s.exec();
        });
    });
}

// UPDATE {table} SET missing_since = ? WHERE file_id IN (...) [AND missing_since IS NULL], chunked.
template <class Row>
Result<std::int64_t> set_missing_since(DbConnection& conn, std::span<const std::string> ids,
                                       const std::optional<std::string>& value, bool only_unset) {
    // With only_unset, a row that already has a value keeps it and is not counted: marked at T1
    // and again at T2, it stays at T1 and the second call adds 0. This also protects the delete
    // pre-flag, which is stored in the same column and would otherwise be replaced by a plain
    // timestamp.
    return for_each_id_chunk(ids, [&](std::span<const std::string> chunk) {
        return db_try([&]() -> std::int64_t {
            SQLite::Statement s(conn.db(), std::string("UPDATE ") + FileTable<Row>::table +
                                               " SET missing_since = ? WHERE " + in_condition("file_id", chunk.size()) +
                                               (only_unset ? " AND missing_since IS NULL" : ""));
            // The new value is placeholder 1 and comes before the ids in the text, so the ids are
            // bound from 2 on. An empty optional stores NULL.
            bind_opt(s, 1, value);
            bind_texts(s, 2, chunk);
            return s.exec();
        });
    });
}

// The stamp in the condition makes the release conditional on ownership: if the row carries stamp
// B and the job for A calls this, nothing matches and 0 comes back. Hash and size are reset in one
// statement, so no reader sees one without the other.
template <class Row>
Result<std::int64_t> clear_pending(DbConnection& conn, std::string_view node_id, std::string_view stamp) {
    // An empty pending_hash means that no stamp is set. Without this exit, an empty stamp would
    // match such rows and count them as changed.
    if (stamp.empty()) return 0;
    return exec_changes(conn,
                           std::string("UPDATE ") + FileTable<Row>::table +
                               " SET pending_hash = '', pending_size = 0 WHERE (file_id = ? OR server_file_id = ?) "
                               "AND pending_hash = ?",
                           {node_id, node_id, stamp});
}

// The placed bytes become the file's content at the service whether or not a later edit's stamp
// is on the row (that stamp stays), unless the row has learnt of another content since the edit
// began: a listing's hash that is neither the edit's base nor its own bytes is newer news.
template <class Row>
Result<std::int64_t> settle_pending(DbConnection& conn, std::string_view node_id, std::string_view stamp,
                                    std::int64_t placed_size, std::string_view base_hash, std::string_view stamp_algo) {
    // An empty stamp would match rows without pending content and overwrite their hash with an
    // empty text.
    if (stamp.empty()) return 0;
    // exec_changes takes its values as text, so the size travels as decimal digits and the
    // statement casts it back to an integer.
    const std::string size = std::to_string(placed_size);
    // SQLite evaluates every right-hand side against the old row, so all the CASE tests see the
    // pending_hash from before this update, although the last one clears it. Take base A, stamp B
    // and 20 placed bytes. A row with hash A and pending B of 20 bytes ends with hash B, size 20
    // and no pending content. A row with hash A and pending C of 30 bytes gets hash B and size 20
    // but keeps C and 30. A row with hash D and pending C matches nothing and stays as it is.
    return exec_changes(conn,
                        std::string("UPDATE ") + FileTable<Row>::table +
                            " SET hash = ?1, hash_algo = CASE WHEN ?5 <> '' THEN ?5 ELSE hash_algo END, size = CASE WHEN pending_hash = ?1 THEN pending_size ELSE CAST(?2 AS INTEGER) END, "
                            "pending_size = CASE WHEN pending_hash = ?1 THEN 0 ELSE pending_size END, "
                            "pending_hash = CASE WHEN pending_hash = ?1 THEN '' ELSE pending_hash END "
                            "WHERE (file_id = ?3 OR server_file_id = ?3) AND (pending_hash = ?1 OR hash = ?1 OR hash = ?4)",
                        {stamp, size, node_id, base_hash, stamp_algo});
}

template <class Row>
Result<Row> by_parent_name(DbConnection& conn, std::string_view container, std::string_view parent, std::string_view name) {
    // Names are looked up within one container and one parent. There is no ORDER BY, so the choice
    // would be arbitrary if several rows shared the name.
    return load_one<Row>(conn, std::string(FileTable<Row>::container) + " = ? AND parent = ? AND name = ? LIMIT 1",
                         {container, parent, name});
}

// Either id may match; the row that holds it as its local id wins over one that holds it as
// its server id, so a caller never gets a different file than the one it named locally.
template <class Row>
Result<Row> by_file_or_server_id(DbConnection& conn, std::string_view id) {
    // The id is bound three times, twice for the match and once for the ranking. If one row has x
    // as file_id and another has x as server_file_id, they rank 0 and 1, and LIMIT 1 keeps the
    // first.
    return load_one<Row>(conn,
                         "(file_id = ? OR server_file_id = ?) ORDER BY CASE WHEN file_id = ? THEN 0 ELSE 1 END LIMIT 1",
                         {id, id, id});
}

}  // namespace

// Matches the local id alone. A caller that may hold a server id needs
// load_workspace_file_by_file_or_server_id instead.
Result<WorkspaceFile> WorkspaceFile::from_external_id(DbConnection& conn, std::string_view file_id) {
    return load_one<WorkspaceFile>(conn, "file_id = ? LIMIT 1", {file_id});
}
Result<ShareFile> ShareFile::from_external_id(DbConnection& conn, std::string_view file_id) {
    return load_one<ShareFile>(conn, "file_id = ? LIMIT 1", {file_id});
}

// A missing row is an error here, whereas the folder counterpart returns an empty optional; code
// that handles both kinds of node must check each in its own way.
Result<WorkspaceFile> load_workspace_files_by_workspace_id_parent_name(DbConnection& conn, std::string_view workspace_id,
                                                                       std::string_view parent, std::string_view name) {
    return by_parent_name<WorkspaceFile>(conn, workspace_id, parent, name);
}
Result<ShareFile> load_share_files_by_share_id_parent_name(DbConnection& conn, std::string_view share_id,
                                                           std::string_view parent, std::string_view name) {
    return by_parent_name<ShareFile>(conn, share_id, parent, name);
}

Result<WorkspaceFile> load_workspace_file_by_file_or_server_id(DbConnection& conn, std::string_view id) {
    return by_file_or_server_id<WorkspaceFile>(conn, id);
}
Result<ShareFile> load_share_file_by_file_or_server_id(DbConnection& conn, std::string_view id) {
    return by_file_or_server_id<ShareFile>(conn, id);
}

// The condition has no container, so the result depends on the parent id alone.
Result<std::vector<WorkspaceFile>> load_workspace_files_by_parent(DbConnection& conn, std::string_view parent) {
    return lookup_rows(conn, select_all<WorkspaceFile>() + " WHERE parent = ?", {parent}, decode<WorkspaceFile>);
}
Result<std::vector<ShareFile>> load_share_files_by_parent(DbConnection& conn, std::string_view parent) {
    return lookup_rows(conn, select_all<ShareFile>() + " WHERE parent = ?", {parent}, decode<ShareFile>);
}

// A file_id without a row is no error; the count is simply 0. Server ids are not considered.
Result<std::int64_t> delete_workspace_file_by_file_id(DbConnection& conn, std::string_view file_id) {
    return exec_changes(conn, "DELETE FROM workspace_files WHERE file_id = ?", {file_id});
}
Result<std::int64_t> delete_share_file_by_file_id(DbConnection& conn, std::string_view file_id) {
    return exec_changes(conn, "DELETE FROM share_files WHERE file_id = ?", {file_id});
}

Result<std::int64_t> delete_workspace_files_by_ids(DbConnection& conn, std::span<const std::string> file_ids) {
    return delete_by_ids<WorkspaceFile>(conn, file_ids);
}
Result<std::int64_t> delete_share_files_by_ids(DbConnection& conn, std::span<const std::string> file_ids) {
    return delete_by_ids<ShareFile>(conn, file_ids);
}

Result<std::int64_t> clear_workspace_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                           std::string_view stamp) {
    return clear_pending<WorkspaceFile>(conn, node_id, stamp);
}
Result<std::int64_t> clear_share_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                       std::string_view stamp) {
    return clear_pending<ShareFile>(conn, node_id, stamp);
}

Result<std::int64_t> settle_workspace_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                            std::string_view stamp, std::int64_t placed_size,
                                                            std::string_view base_hash, std::string_view stamp_algo) {
    return settle_pending<WorkspaceFile>(conn, node_id, stamp, placed_size, base_hash, stamp_algo);
}
Result<std::int64_t> settle_share_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                        std::string_view stamp, std::int64_t placed_size,
                                                        std::string_view base_hash, std::string_view stamp_algo) {
    return settle_pending<ShareFile>(conn, node_id, stamp, placed_size, base_hash, stamp_algo);
}

Result<std::int64_t> stamp_workspace_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                           std::string_view hash, std::int64_t size) {
    // Overwrites whatever stamp the row carries, so the newest edit wins. The job of the replaced
    // stamp can then no longer release anything, because clear_pending compares stamps. exec_bound
    // is used because the size is bound as an integer, which the text list of exec_changes cannot
    // do.
    return exec_bound(conn,
                      "UPDATE workspace_files SET pending_hash = ?, pending_size = ? WHERE (file_id = ? OR server_file_id = ?)",
                      [&](SQLite::Statement& s) {
                          s.bind(1, std::string(hash));
                          s.bind(2, size);
                          s.bind(3, std::string(node_id));
                          s.bind(4, std::string(node_id));
                      });
}
Result<std::int64_t> stamp_share_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                       std::string_view hash, std::int64_t size) {
    return exec_bound(conn,
                      "UPDATE share_files SET pending_hash = ?, pending_size = ? WHERE (file_id = ? OR server_file_id = ?)",
                      [&](SQLite::Statement& s) {
                          s.bind(1, std::string(hash));
                          s.bind(2, size);
                          s.bind(3, std::string(node_id));
                          s.bind(4, std::string(node_id));
                      });
}

Result<bool> has_delete_preflag(DbConnection& conn, NodeTable table, std::string_view container_id,
                                std::string_view node_id) {
    // Indexed by the value of NodeTable, so the entries must stay in the order of its enumerators:
    // folders before files, workspaces before shares. A new enumerator needs an entry here, or the
    // index runs past the end.
    static const char* const sql[] = {
        "SELECT COUNT(*) FROM workspace_folders WHERE workspace_id = ? AND (folder_id = ? OR server_folder_id = ?) "
        "AND missing_since = ? LIMIT 1",
        "SELECT COUNT(*) FROM workspace_files WHERE workspace_id = ? AND (file_id = ? OR server_file_id = ?) "
        "AND missing_since = ? LIMIT 1",
        "SELECT COUNT(*) FROM share_folders WHERE share_id = ? AND (folder_id = ? OR server_folder_id = ?) "
        "AND missing_since = ? LIMIT 1",
        "SELECT COUNT(*) FROM share_files WHERE share_id = ? AND (file_id = ? OR server_file_id = ?) "
        "AND missing_since = ? LIMIT 1",
    };
    // The pre-flag is one fixed value in missing_since, so an ordinary missing timestamp does not
    // count as one. All four statements take the same four values in the same order, with the node
    // id given twice for the two id columns.
    auto count = lookup_row(conn, sql[static_cast<int>(table)], {container_id, node_id, node_id, DELETE_PREFLAG_SENTINEL},
                            [](SQLite::Statement& s) { return RowReader(s).i64(); });
    // A failed query is passed on as an error and not read as "no flag", which a caller could
    // mistake for a real answer.
    if (!count) return tl::unexpected(count.error());
    return count->value_or(0) > 0;
}

Result<std::int64_t> mark_workspace_files_missing(DbConnection& conn, std::span<const std::string> file_ids,
                                                  std::string_view timestamp) {
    // True restricts the update to rows without a strike, so repeated marking keeps the time at
    // which the file was first missed.
    return set_missing_since<WorkspaceFile>(conn, file_ids, std::string(timestamp), true);
}
Result<std::int64_t> mark_share_files_missing(DbConnection& conn, std::span<const std::string> file_ids,
                                              std::string_view timestamp) {
    return set_missing_since<ShareFile>(conn, file_ids, std::string(timestamp), true);
}
Result<std::int64_t> set_workspace_files_missing_since(DbConnection& conn, std::span<const std::string> file_ids,
                                                       const std::optional<std::string>& value) {
    // False also overwrites existing strikes and the pre-flag, which is what lets an empty value
    // clear them.
    return set_missing_since<WorkspaceFile>(conn, file_ids, value, false);
}
Result<std::int64_t> set_share_files_missing_since(DbConnection& conn, std::span<const std::string> file_ids,
                                                   const std::optional<std::string>& value) {
    return set_missing_since<ShareFile>(conn, file_ids, value, false);
}

}  // namespace quilta::db
