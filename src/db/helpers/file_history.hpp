// Reading file_history rows (written by history::record_file_history): one node's entries for the
// history view and the problem report, and the rows of a set of containers for the activity view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "ipc/records.hpp"
#include "runtime/error.hpp"

namespace SQLite { class Statement; }

namespace quilta::db {

// One row as stored; the record crosses the IPC bridge unchanged.
using FileHistoryEntry = ipc::FileHistoryEntry;

// The eleven columns in table order, and their decoding.
extern const char* const kFileHistoryColumns;
FileHistoryEntry read_file_history_row(SQLite::Statement& row);

// Every entry of the node, newest first (equal `created` texts in the database's order); a row
// that cannot be decoded fails the read.
Result<std::vector<FileHistoryEntry>> load_file_history(DbConnection& conn, std::string_view local_id,
                                                        std::string_view node_kind);

// The newest `limit` entries created at or after `since` (stored form) of the given workspaces or
// shares whose change type is one of `change_types`, newest first (equal `created` texts by id,
// newest first, so that a longer read extends a shorter one). One statement; all values bound.
Result<std::vector<FileHistoryEntry>> load_file_history_of_containers(DbConnection& conn, std::string_view since,
                                                                      std::span<const std::string> workspace_ids,
                                                                      std::span<const std::string> share_ids,
                                                                      std::span<const std::int32_t> change_types,
                                                                      std::int64_t limit);

}  // namespace quilta::db
