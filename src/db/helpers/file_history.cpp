/*
 * Reads the file history in two ways: for one node, or across a set of workspaces and shares with
 * filters and a limit. Both queries select the same column list and pass their rows to the same
 * reader, so they return identical entries. The second builds its SQL for each call, because the
 * number of placeholders follows the lists it is given.
 */
#include "db/helpers/file_history.hpp"

#include "db/sql.hpp"

namespace quilta::db {

// read_file_history_row takes these columns by position, so the order here and the order of its
// reads must change together.
const char* const kFileHistoryColumns =
    "id, node_kind, local_id, server_id, workspace_id, share_id, change_type, origin, change_data, current_path, created";

FileHistoryEntry read_file_history_row(SQLite::Statement& row) {
    RowReader r(row);
    FileHistoryEntry e;
    e.id = r.i32();
    e.node_kind = r.text();
    e.local_id = r.text();
    e.server_id = r.opt_text();
    e.workspace_id = r.opt_text();
    e.share_id = r.opt_text();
    e.change_type = r.i32();
    e.origin = r.i32();
    e.change_data = r.text();
    e.current_path = r.opt_text();
    e.created = r.text();
    return e;
}

Result<std::vector<FileHistoryEntry>> load_file_history(DbConnection& conn, std::string_view local_id,
                                                        std::string_view node_kind) {
    static const std::string sql = std::string("SELECT ") + kFileHistoryColumns +
                                   " FROM file_history WHERE local_id = ? AND node_kind = ? ORDER BY created DESC";
    return lookup_rows(conn, sql, {local_id, node_kind}, read_file_history_row);
}

Result<std::vector<FileHistoryEntry>> load_file_history_of_containers(DbConnection& conn, std::string_view since,
                                                                      std::span<const std::string> workspace_ids,
                                                                      std::span<const std::string> share_ids,
                                                                      std::span<const std::int32_t> change_types,
                                                                      std::int64_t limit) {
    return db_try([&] {
        // The text depends on the list sizes, so it is not kept in the connection's cache.
        std::string types = "change_type IN (";
        // Two types give "change_type IN (?, ?)". An empty list gives "IN (NULL)", which is true
        // for no row, so the query finds nothing instead of failing on its syntax.
        for (std::size_t i = 0; i < change_types.size(); ++i) types += i ? ", ?" : "?";
        types += change_types.empty() ? "NULL)" : ")";
        SQLite::Statement s(conn.db(), std::string("SELECT ") + kFileHistoryColumns + " FROM file_history WHERE created >= ? AND (" +
                                           in_condition("workspace_id", workspace_ids.size()) + " OR " +
                                           in_condition("share_id", share_ids.size()) + ") AND " + types +
                                           " ORDER BY created DESC, id DESC LIMIT ?");
        // Parameters are numbered in the order they appear in the SQL, so `i` moves on by the size
        // of each list. With two workspaces, one share and three types, `since` is 1, the
        // workspaces 2 and 3, the share 4, the types 5 to 7 and the limit 8.
        int i = 1;
        s.bind(i++, std::string(since));
        bind_texts(s, i, workspace_ids);
        i += static_cast<int>(workspace_ids.size());
        bind_texts(s, i, share_ids);
        i += static_cast<int>(share_ids.size());
        for (const auto t : change_types) s.bind(i++, t);
        s.bind(i, limit);
        return collect_rows<FileHistoryEntry>(s, read_file_history_row);
    });
}

}  // namespace quilta::db
