/*
 * Stores fetched activity events, deletes those past the retention time and reads the recent ones
 * back. The insert and the load each spell out the same seventeen columns and handle them by
 * position, so a new column has to be added to both SQL texts, the binds and the row reader
 * together. Pruning and loading both compare "created" as text.
 */
#include "db/helpers/activity_event.hpp"

#include "db/sql.hpp"
#include "db/transaction.hpp"

namespace quilta::db {

// Outside a transaction the function opens one and calls itself inside it; the second call finds
// in_transaction() true and goes on to the loop. A caller's own transaction is used as it is, and
// its commit stays with the caller.
VoidResult insert_activity_events(DbConnection& conn, const std::vector<NewActivityEvent>& rows) {
    // Returning here keeps an empty list from opening a write transaction for nothing.
    if (rows.empty()) return {};
    // One commit for the lot: a synced commit per row made a page of events cost 90 times more.
    if (!conn.in_transaction()) return run_immediate_transaction(conn, [&rows](DbConnection& c) { return insert_activity_events(c, rows); });
    for (const auto& e : rows) {
        // OR IGNORE skips a row that breaks a uniqueness rule and reports no error, so an event
        // fetched again leaves the stored row as it was, even if its fields have changed since.
        auto r = exec_bound(conn,
                            "INSERT OR IGNORE INTO activity_events (event_id, name, description, created, acknowledged, "
                            "category, subcategory, object_id, calling_user_id, calling_user_name, org_id, workspace_id, "
                            "share_id, user_id, filename, file_size, fetched_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            [&](SQLite::Statement& s) {
                                s.bind(1, e.event_id);
                                s.bind(2, e.name);
                                bind_opt(s, 3, e.description);
                                bind_opt(s, 4, e.created);
                                bind_opt(s, 5, e.acknowledged);
                                // The ten optional texts take parameters 6 to 15, so the list must
                                // keep the order of the SQL columns; file_size follows at 16.
                                int i = 6;
                                for (const auto* v : {&e.category, &e.subcategory, &e.object_id, &e.calling_user_id,
                                                      &e.calling_user_name, &e.org_id, &e.workspace_id, &e.share_id,
                                                      &e.user_id, &e.filename})
                                    bind_opt(s, i++, *v);
                                bind_opt(s, 16, e.file_size);
                                s.bind(17, e.fetched_at);
                            });
        if (!r) return tl::unexpected(r.error());
    }
    return {};
}

Result<std::int64_t> prune_old_activity_events(DbConnection& conn, WallTime now) {
    // With now at 2024-05-08 00:00 UTC the cut-off is "2024-05-01T00:00:00.000000Z". A row whose
    // created is NULL does not satisfy the comparison and is kept.
    return exec_changes(conn, "DELETE FROM activity_events WHERE created < ?", {micros_z(now - kActivityRetention)});
}

Result<std::vector<DbActivityEvent>> load_activity_events_since(DbConnection& conn, std::string_view since,
                                                                std::int64_t limit) {
    static const std::string sql =
        "SELECT event_id, name, description, created, acknowledged, category, subcategory, object_id, calling_user_id, "
        "calling_user_name, org_id, workspace_id, share_id, user_id, filename, file_size, fetched_at FROM activity_events "
        "WHERE created >= ? ORDER BY created DESC, id DESC LIMIT ?";
    return db_try([&] {
        auto s = conn.prepare(sql);
        s->bind(1, std::string(since));
        // SQLite takes a negative LIMIT as no limit at all.
        s->bind(2, limit);
        return collect_rows<DbActivityEvent>(*s, [](SQLite::Statement& row) {
            // The reader takes columns in turn, so these reads must follow the SELECT list
            // exactly.
            RowReader r(row);
            DbActivityEvent e;
            e.event_id = r.text();
            e.name = r.text();
            e.description = r.opt_text();
            e.created = r.opt_text();
            e.acknowledged = r.opt_bool();
            for (auto* v : {&e.category, &e.subcategory, &e.object_id, &e.calling_user_id, &e.calling_user_name, &e.org_id,
                            &e.workspace_id, &e.share_id, &e.user_id, &e.filename})
                *v = r.opt_text();
            e.file_size = r.opt_i64();
            e.fetched_at = r.text();
            return e;
        });
    });
}

}  // namespace quilta::db
