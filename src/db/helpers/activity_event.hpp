// The local copy of the account's activity feed: rows built from fetched events, stored once per
// event id, pruned after seven days, and read back for the activity view (history/activity_backfill
// fills it from the service when the view finds none).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

inline constexpr std::chrono::seconds kActivityRetention{604'800};
inline constexpr std::int64_t kActivityBackfillPageSize = 250;
inline constexpr int kActivityBackfillMaxPages = 10;

struct NewActivityEvent {
    std::string event_id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> created;
    std::optional<bool> acknowledged;
    std::optional<std::string> category;
    std::optional<std::string> subcategory;
    std::optional<std::string> object_id;
    std::optional<std::string> calling_user_id;
    std::optional<std::string> calling_user_name;
    std::optional<std::string> org_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> share_id;
    std::optional<std::string> user_id;
    std::optional<std::string> filename;
    std::optional<std::int64_t> file_size;
    std::string fetched_at;
};

// One row per event that has an event_id, in order; `Entry` is the service's event record.
template <class Entry>
std::vector<NewActivityEvent> build_activity_event_rows(const std::vector<Entry>& entries, const std::string& fetched_at) {
    std::vector<NewActivityEvent> rows;
    for (const auto& e : entries) {
        if (!e.event_id) continue;
        rows.push_back({*e.event_id, e.name, e.description, e.created, e.acknowledged, e.category, e.subcategory,
                        e.object_id, e.calling_user_id, e.calling_user_name, e.org_id, e.workspace_id, e.share_id,
                        e.user_id, e.filename, e.file_size, fetched_at});
    }
    return rows;
}
// The name the events poll and history callers use.
template <class Entry>
std::vector<NewActivityEvent> store_activity_events(const std::vector<Entry>& entries, const std::string& fetched_at) {
    return build_activity_event_rows(entries, fetched_at);
}

// INSERT OR IGNORE per row, all in one immediate transaction (or the caller's); stops at the first
// failure, which rolls the rows back.
VoidResult insert_activity_events(DbConnection& conn, const std::vector<NewActivityEvent>& rows);
// Deletes events created more than seven days before `now`; returns the count.
Result<std::int64_t> prune_old_activity_events(DbConnection& conn, WallTime now = wall_now());

// A stored row as read back (its `id` left out): the same fields as the insert record.
using DbActivityEvent = NewActivityEvent;

// The newest `limit` events created at or after `since` (the stored form compared as text), newest
// first (equal `created` texts by id, latest stored first).
Result<std::vector<DbActivityEvent>> load_activity_events_since(DbConnection& conn, std::string_view since,
                                                                std::int64_t limit);

}  // namespace quilta::db
