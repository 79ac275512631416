// Transfer history rows: the record of uploads and of renames and deletes made or applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

struct NewTransferHistory {
    std::string direction;  // "upload" or "download"
    std::string status;
    std::string file_name;
    std::int64_t file_size = 0;
    std::optional<std::string> workspace_id;
    std::optional<std::string> share_id;
    std::optional<std::string> error_message;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> operation_type;
    std::optional<std::string> old_file_name;
    std::optional<std::string> local_id;
    std::optional<std::string> node_kind;
    std::optional<std::string> origin;
};

// created_at = updated_at = now; origin "local"/"remote" from the direction when an operation
// type is given, absent otherwise.
NewTransferHistory new_transfer_history_row(std::string direction, std::string status, std::string file_name,
                                            std::int64_t file_size, std::optional<std::string> workspace_id,
                                            std::optional<std::string> share_id,
                                            std::optional<std::string> error_message,
                                            std::optional<std::string> operation_type,
                                            std::optional<std::string> old_file_name, WallTime now = wall_now());
NewTransferHistory with_transfer_history_node(NewTransferHistory row, std::string_view local_id,
                                              std::string_view node_kind);
// Inserts the row and returns its id.
Result<std::int32_t> insert_transfer_history(NewTransferHistory row, DbConnection& conn);

// One row as read back: the inserted columns and those later writers fill.
struct TransferHistoryRow : NewTransferHistory {
    std::int32_t id = 0;
    std::optional<std::string> progress_at;
    std::optional<std::int64_t> bytes_transferred;
};

// The rows created at or after `cutoff` (the stored micros_z form, so text order is time order),
// newest first, at most `limit`.
Result<std::vector<TransferHistoryRow>> load_recent_transfer_history(DbConnection& conn, std::string_view cutoff,
                                                                     std::int64_t limit);

}  // namespace quilta::db
