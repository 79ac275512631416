/*
 * Builds transfer history rows in memory, stores them and reads the recent ones back. A row starts
 * in new_transfer_history_row, may gain its node through with_transfer_history_node, and then goes
 * to insert_transfer_history, which returns the database id. Timestamps are stored as text, and
 * both the cutoff filter and the sort compare them in that form.
 */
#include "db/helpers/transfer_history.hpp"

#include <vector>

#include "db/sql.hpp"

namespace quilta::db {

NewTransferHistory new_transfer_history_row(std::string direction, std::string status, std::string file_name,
                                            std::int64_t file_size, std::optional<std::string> workspace_id,
                                            std::optional<std::string> share_id,
                                            std::optional<std::string> error_message,
                                            std::optional<std::string> operation_type,
                                            std::optional<std::string> old_file_name, WallTime now) {
    NewTransferHistory row;
    // The clock value is formatted once, so both timestamps of a fresh row are identical text.
    row.created_at = micros_z(now);
    row.updated_at = row.created_at;
    // Origin is chosen before direction and operation_type are moved from below, since a
    // moved-from string no longer holds a dependable value. A "download" with an operation type
    // gives "remote"; a plain transfer without one leaves origin absent.
    if (operation_type && direction == "download") row.origin = "remote";
    else if (operation_type && direction == "upload") row.origin = "local";
    row.direction = std::move(direction);
    row.status = std::move(status);
    row.file_name = std::move(file_name);
    row.file_size = file_size;
    row.workspace_id = std::move(workspace_id);
    row.share_id = std::move(share_id);
    row.error_message = std::move(error_message);
    row.operation_type = std::move(operation_type);
    row.old_file_name = std::move(old_file_name);
    return row;
}

// Takes the row by value and hands it back, so the call can sit between building and inserting.
NewTransferHistory with_transfer_history_node(NewTransferHistory row, std::string_view local_id,
                                              std::string_view node_kind) {
    row.local_id = std::string(local_id);
    row.node_kind = std::string(node_kind);
    return row;
}

Result<std::int32_t> insert_transfer_history(NewTransferHistory row, DbConnection& conn) {
    return db_try([&]() -> std::int32_t {
        // Absent optional fields are left out of the statement, so their columns hold NULL.
        std::vector<std::pair<const char*, const std::optional<std::string>*>> optional_cols = {
            {"workspace_id", &row.workspace_id}, {"share_id", &row.share_id},
            {"error_message", &row.error_message}, {"operation_type", &row.operation_type},
            {"old_file_name", &row.old_file_name}, {"local_id", &row.local_id},
            {"node_kind", &row.node_kind}, {"origin", &row.origin}};
        // The column list and the marks grow side by side from fixed names, while the values go in
        // through bind. With just workspace_id and origin set, the list ends in "workspace_id,
        // origin" and there are eight marks.
        std::string cols = "direction, status, file_name, file_size, created_at, updated_at";
        std::string marks = "?, ?, ?, ?, ?, ?";
        for (const auto& [name, value] : optional_cols) {
            if (!*value) continue;
            cols += std::string(", ") + name;
            marks += ", ?";
        }
        auto s = conn.prepare("INSERT INTO transfer_history (" + cols + ") VALUES (" + marks + ")");
        s->bind(1, row.direction);
        s->bind(2, row.status);
        s->bind(3, row.file_name);
        s->bind(4, row.file_size);
        s->bind(5, row.created_at);
        s->bind(6, row.updated_at);
        // Positions 1 to 6 belong to the fixed columns. The loop below must use the same order and
        // the same test as the one above, or values land in the wrong columns.
        int i = 7;
        for (const auto& [name, value] : optional_cols)
            if (*value) s->bind(i++, **value);
        s->exec();
        // last_insert_rowid() is kept per connection, so it is read before another insert can run
        // on this one.
        auto id = conn.prepare("SELECT last_insert_rowid()");
        id->executeStep();
        return static_cast<std::int32_t>(id->getColumn(0).getInt64());
    });
}

Result<std::vector<TransferHistoryRow>> load_recent_transfer_history(DbConnection& conn, std::string_view cutoff,
                                                                     std::int64_t limit) {
    return db_try([&]() {
        auto s = conn.prepare(
            "SELECT id, direction, status, file_name, file_size, workspace_id, share_id, error_message, created_at, "
            "updated_at, operation_type, old_file_name, local_id, node_kind, progress_at, bytes_transferred, origin "
            "FROM transfer_history WHERE (created_at >= ?) ORDER BY created_at DESC LIMIT ?");
        s->bind(1, std::string(cutoff));
        // SQLite takes a negative limit as no limit; 0 gives no rows.
        s->bind(2, static_cast<std::int64_t>(limit));
        return collect_rows<TransferHistoryRow>(*s, [](SQLite::Statement& row) {
            // The reader walks the columns from left to right, so these reads must follow the
            // order of the SELECT list.
            RowReader r(row);
            TransferHistoryRow t;
            t.id = r.i32();
            t.direction = r.text();
            t.status = r.text();
            t.file_name = r.text();
            t.file_size = r.i64();
            t.workspace_id = r.opt_text();
            t.share_id = r.opt_text();
            t.error_message = r.opt_text();
            t.created_at = r.text();
            t.updated_at = r.text();
            t.operation_type = r.opt_text();
            t.old_file_name = r.opt_text();
            t.local_id = r.opt_text();
            t.node_kind = r.opt_text();
            t.progress_at = r.opt_text();
            t.bytes_transferred = r.opt_i64();
            t.origin = r.opt_text();
            return t;
        });
    });
}

}  // namespace quilta::db
