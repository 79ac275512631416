/*
 * Keeps a list, per file, of the digests and names of its conflicted copies. A copy is identified
 * by container type, node id and digest together, so one file can have several entries; loading
 * and forgetting leave the digest out and take them all at once.
 */
#include "db/helpers/diverted_edits.hpp"

#include "db/sql.hpp"

namespace quilta::db {

VoidResult record_diverted_edit(DbConnection& conn, std::string_view container_type, std::string_view node_id,
                                std::string_view sha384, std::string_view copy_name, WallTime now) {
    // lower() makes "AB12" and "ab12" the same key. Recording a known digest again updates its
    // copy name and time instead of adding a row, which also moves it to the end of the load
    // order.
    auto written = exec_changes(conn,
                                "INSERT INTO diverted_edits (container_type, node_id, sha384, copy_name, diverted_at) "
                                "VALUES (?, ?, lower(?), ?, ?) ON CONFLICT (container_type, node_id, sha384) DO UPDATE SET "
                                "copy_name = excluded.copy_name, diverted_at = excluded.diverted_at",
                                {container_type, node_id, sha384, copy_name, rfc3339(now)});
    if (!written) return tl::unexpected(written.error());
    return {};
}

Result<std::vector<DivertedEdit>> load_diverted_edits(DbConnection& conn, std::string_view container_type,
                                                      std::string_view node_id) {
    // Sorting the text sorts by time even though the fraction varies in length: "05+00:00" comes
    // before "05.500+00:00" because "+" sorts before ".", and also before any digit.
    return lookup_rows(conn,
                       "SELECT sha384, copy_name FROM diverted_edits WHERE container_type = ? AND node_id = ? "
                       "ORDER BY diverted_at",
                       {container_type, node_id}, [](SQLite::Statement& s) {
                           RowReader r(s);
                           DivertedEdit e;
                           e.sha384 = r.text();
                           e.copy_name = r.text();
                           return e;
                       });
}

Result<std::int64_t> forget_diverted_edits(DbConnection& conn, std::string_view container_type, std::string_view node_id) {
    // The result is the number of rows deleted; a file with no copies gives 0, not an error.
    return exec_changes(conn, "DELETE FROM diverted_edits WHERE container_type = ? AND node_id = ?", {container_type, node_id});
}

}  // namespace quilta::db
