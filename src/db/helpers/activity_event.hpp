// The local copy of the account's activity feed: rows built from fetched events, stored once per
// event id, pruned after seven days, and back-filled from the service when the view finds none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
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

// INSERT OR IGNORE per row, outside a transaction; stops at the first failure.
VoidResult insert_activity_events(DbConnection& conn, const std::vector<NewActivityEvent>& rows);
// Deletes events created more than seven days before `now`; returns the count.
Result<std::int64_t> prune_old_activity_events(DbConnection& conn, WallTime now = wall_now());

// Fetches up to 10 pages of 250 events through `fetch_page(offset, limit)` (the service's event
// search for the signed-in user and the created-min), stores them and prunes. A fetch failure
// stores nothing; a prune failure is logged and the backfill still succeeds.
template <class FetchPage>
VoidResult backfill_activity_events(DbConnection& conn, FetchPage&& fetch_page, WallTime now = wall_now()) {
    using Entries = typename std::decay_t<decltype(*fetch_page(std::int64_t{}, std::int64_t{}))>;
    Entries all;
    for (int page = 0; page < kActivityBackfillMaxPages; ++page) {
        auto events = fetch_page(page * kActivityBackfillPageSize, kActivityBackfillPageSize);
        if (!events) return tl::unexpected(Error(events.error().message));
        const auto got = static_cast<std::int64_t>(events->size());
        all.insert(all.end(), std::make_move_iterator(events->begin()), std::make_move_iterator(events->end()));
        if (got < kActivityBackfillPageSize) break;
    }
    auto rows = build_activity_event_rows(all, micros_z(now));
    static const log::Logger logger("quilta_desktop_lib::db::helpers::activity_event");
    if (!rows.empty()) {
        if (auto ok = insert_activity_events(conn, rows); !ok) return ok;
        logger.info("Backfilled activity events into DB", {{"count", rows.size()}});
    }
    if (auto pruned = prune_old_activity_events(conn, now); !pruned)
        logger.warn("Failed to prune old activity events", {{"error", pruned.error().message}});
    return {};
}

}  // namespace quilta::db
