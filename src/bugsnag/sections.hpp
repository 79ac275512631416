// The diagnostic tabs of a user problem report: the client's state, its recent transfers and,
// from a file's history page, that file's history with the jobs behind it. Every section is best
// effort: no database or a failed read gives an empty list or null, never a failed report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bugsnag/payload.hpp"
#include "db/connection.hpp"
#include "db/helpers/file_history.hpp"
#include "db/helpers/transfer_history.hpp"

namespace quilta::state {
class AppState;
struct MountState;
}  // namespace quilta::state

namespace quilta::bugsnag {

inline constexpr std::chrono::seconds kTransferHistoryWindow{172'800};  // 48 hours
inline constexpr std::int64_t kTransferHistoryLimit = 500;

// The file or folder whose history page sent the report.
struct AttachedHistory {
    std::string local_id;
    std::string node_kind;
};

// "Unmounted", "Mounting", "Mounted { mount_path: \"P\", mounted_at: T }", "Error { message: \"M\" }".
std::string mount_state_text(const state::MountState& mount);

// The appState tab; `log_level` is the saved level, none giving "info".
Json app_state_section(const state::AppState& state, const std::optional<std::string>& log_level);

Json transfer_object(const db::TransferHistoryRow& row);
// The newest 500 transfers of the 48 hours before `now`, newest first; empty without a database.
Json transfer_history_section(const state::AppState& state, std::chrono::system_clock::time_point now);

std::string_view change_type_name(std::int64_t code);
std::string_view origin_name(std::int64_t code);
// One history entry, its job ids replaced by summaries of the jobs looked up on `conn`.
Json build_history_entry(const db::FileHistoryEntry& row, db::DbConnection& conn);
// {subject, entries}; entries empty without a subject or a database.
Json file_history_section(const state::AppState& state, const std::optional<AttachedHistory>& subject);

// The stored JSON of a database setting; null on every failure.
Json read_setting_json(const state::AppState& state, std::string_view key);

}  // namespace quilta::bugsnag
