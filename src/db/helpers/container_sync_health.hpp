// The container sync fault list: per service listing, the last result that came back with rows
// the client could not parse, kept as one JSON document under "container_sync_faults".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"

namespace quilta::db {

inline constexpr std::size_t MAX_RECORDED_ROWS = 5;

struct FaultRow {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string error;
    bool operator==(const FaultRow&) const = default;
};

struct ContainerSyncFault {
    std::string listing;  // "workspaces", "orgs", "shares" or "workspace shares"
    std::uint64_t ts = 0;
    std::uint64_t kept = 0;
    std::uint64_t dropped = 0;
    std::vector<FaultRow> rows;
    bool operator==(const ContainerSyncFault&) const = default;
};

// A FaultRow for each of the first `limit` dropped rows (anything with id, name and error; the
// raw row text is never stored).
template <class Range>
std::vector<FaultRow> collect_container_fault_rows(const Range& dropped, std::size_t limit) {
    std::vector<FaultRow> out;
    for (const auto& row : dropped) {
        if (out.size() >= limit) break;
        out.push_back(FaultRow{row.id, row.name, row.error});
    }
    return out;
}

// The stored form: compact JSON, keys in order listing, ts, kept, dropped, rows.
std::string serialize_container_sync_faults(const std::vector<ContainerSyncFault>& faults);
// Anything that is not such a document reads as an empty list.
std::vector<ContainerSyncFault> parse_container_sync_faults(std::string_view text);

std::vector<ContainerSyncFault> load_container_sync_faults(DbConnection& conn);
// Logs "Failed to record container sync fault" when storing fails; the caller is not told.
void save_container_sync_faults(DbConnection& conn, const std::vector<ContainerSyncFault>& faults);

// Read, change and write happen in one immediate transaction (unless the caller already holds
// one), so two writers never lose each other's faults.
void record_container_sync_fault(DbConnection& conn, std::string_view listing, std::uint64_t kept, std::uint64_t dropped,
                                 std::vector<FaultRow> rows, WallTime now = wall_now());
void clear_container_sync_fault(DbConnection& conn, std::string_view listing);

}  // namespace quilta::db
