/*
 * Pages through the service's event search, then hands the storing and pruning to the blocking
 * pool and returns what was fetched. The coroutine keeps the fetched entries for its result, while
 * the store task owns the rows built from them, the connection source and one reading of the
 * clock.
 */
#include "history/activity_backfill.hpp"

#include "base/log.hpp"
#include "db/helpers/activity_event.hpp"
#include "runtime/blocking.hpp"

namespace quilta::history {
namespace {

const log::Logger logger("quilta_desktop_lib::history");

}  // namespace

rt::Task<Result<std::vector<api::EventEntry>>> backfill_activity_events(std::string access_token, std::string user_id,
                                                                        std::string created_min, ConnectionSource connect,
                                                                        const rt::Clock& clock) {
    std::vector<api::EventEntry> fetched;
    for (int page = 0; page < db::kActivityBackfillMaxPages; ++page) {
        const auto offset = static_cast<std::uint32_t>(page * db::kActivityBackfillPageSize);
        auto request = api::search_events(access_token, user_id, created_min,
                                          static_cast<std::uint32_t>(db::kActivityBackfillPageSize), offset);
        auto answer = co_await std::move(request);
        if (!answer) co_return fail(answer.error().text());
        const auto count = static_cast<std::int64_t>(answer->events.size());
        fetched.insert(fetched.end(), std::make_move_iterator(answer->events.begin()),
                       std::make_move_iterator(answer->events.end()));
        // A page that is not full is the last. 500 events take three requests, of 250, 250 and 0,
        // because a full page cannot tell that nothing follows.
        if (count < db::kActivityBackfillPageSize) break;
    }

    const auto now = clock.wall_now();
    auto store = [rows = db::build_activity_event_rows(fetched, db::micros_z(now)), connect = std::move(connect),
                  now]() -> VoidResult {
        auto conn = connect();
        if (!conn) return tl::unexpected(conn.error());
        // With no rows the insert is skipped, but old events are still pruned.
        if (!rows.empty()) {
            if (auto inserted = db::insert_activity_events(*conn, rows); !inserted) return inserted;
            logger.info("Backfilled activity events into DB", {{"count", rows.size()}});
        }
        if (auto pruned = db::prune_old_activity_events(*conn, now); !pruned)
            logger.warn("Failed to prune old activity events", {{"error", pruned.error().message}});
        return {};
    };
    // Awaiting the store means the caller gets the entries only once the insert has succeeded.
    auto stored = co_await rt::run_blocking(std::move(store));
    if (!stored) co_return tl::unexpected(stored.error());
    co_return fetched;
}

}  // namespace quilta::history
