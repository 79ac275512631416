/*
 * Stamps the given limits with the app clock's time and writes them as one row in a single
 * statement.
 */
#include "stored/upload_limits.hpp"

#include "base/log.hpp"
#include "db/sql.hpp"
#include "json/time.hpp"

namespace quilta::stored {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::upload_limits");

}  // namespace

void persist_upload_limits(const state::AppState& app, const std::string& instance_id, std::int64_t max_file_size,
                           std::int64_t chunk_size) {
    auto conn = app.get_db_connection();
    if (!conn) return;
    const std::string now = format_rfc3339(app.clock().wall_now());
    // REPLACE drops a conflicting row and inserts a whole new one, so a column missing from this
    // list falls back to its default instead of keeping its old value.
    auto written = db::exec_bound(*conn,
                                  "REPLACE INTO `upload_limits` (`instance_id`, `max_file_size`, `chunk_size`, `updated_at`) "
                                  "VALUES (?, ?, ?, ?)",
                                  [&](SQLite::Statement& s) {
                                      // Parameter numbers start at 1 and follow the column list
                                      // above; change both together.
                                      s.bind(1, instance_id);
                                      s.bind(2, max_file_size);
                                      s.bind(3, chunk_size);
                                      s.bind(4, now);
                                  });
    if (!written) logger.warn("Failed to persist upload limits to DB", {{"error", written.error().message}});
}

}  // namespace quilta::stored
