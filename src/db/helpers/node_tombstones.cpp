/*
 * Remembers deleted nodes for a while so that a stale listing doesn't bring them back. A delete
 * records or renews a row keyed by container type, container id and node id; the lookups count it
 * only within the TTL, lifting removes it early and pruning clears rows past the retention time.
 * Stored times and cutoffs all pass through micros_z, because the SQL compares them directly and
 * needs one format on both sides.
 */
#include "db/helpers/node_tombstones.hpp"

#include "base/log.hpp"
#include "db/sql.hpp"

namespace quilta::db {
namespace {
const log::Logger logger("quilta_desktop_lib::db::helpers::node_tombstones");

// Fills three placeholders in a row from first, so the SQL must name the key columns in this
// order. The next free index is first + 3, hence the 4 in the callers.
void bind_key(SQLite::Statement& s, int first, NodeKey key) {
    s.bind(first, std::string(key.container_type));
    s.bind(first + 1, std::string(key.container_id));
    s.bind(first + 2, std::string(key.node_id));
}
}  // namespace

Result<bool> has_live_node_tombstone(DbConnection& conn, NodeKey key, WallTime now) {
    return db_try([&] {
        auto s = conn.prepare(
            "SELECT COUNT(*) FROM node_tombstones WHERE container_type = ? AND container_id = ? AND node_id = ? "
            "AND deleted_at > ? LIMIT ?");
        bind_key(*s, 1, key);
        // The comparison is strict: with a TTL of 100 seconds and now at 1000, a delete at 901
        // still counts and one at 900 doesn't.
        s->bind(4, micros_z(now - NODE_TOMBSTONE_TTL_SECS));
        s->bind(5, 1);
        s->executeStep();
        return s->getColumn(0).getInt64() > 0;
    });
}

void record_node_tombstone(DbConnection& conn, NodeKey key, std::string_view node_kind, WallTime now) {
    const std::string at = micros_z(now);
    // One statement: a repeated delete only refreshes the time, the kind first recorded stays.
    auto r = db_try([&] {
        // The conflict clause needs a unique index over exactly these three columns; SQLite
        // rejects the statement without one.
        auto s = conn.prepare(
            "INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT (container_type, container_id, node_id) DO UPDATE SET deleted_at = excluded.deleted_at");
        bind_key(*s, 1, key);
        s->bind(4, std::string(node_kind));
        s->bind(5, at);
        s->exec();
    });
    // A failure is only logged, so the caller's delete goes on but the node has no new tombstone.
    if (!r)
        logger.warn("Failed to record delete tombstone \u2014 a stale listing may resurrect this node",
                    {{"node_id", std::string(key.node_id)}, {"error", r.error().message}});
}

Result<std::int64_t> lift_node_tombstone(DbConnection& conn, NodeKey key) {
    return db_try([&]() -> std::int64_t {
        auto s = conn.prepare("DELETE FROM node_tombstones WHERE container_type = ? AND container_id = ? AND node_id = ?");
        bind_key(*s, 1, key);
        return s->exec();
    });
}

// Returns the error itself, so a caller can tell a failed read from a container with no recent
// deletes.
Result<std::set<std::string>> try_load_recent_delete_tombstones(DbConnection& conn, std::string_view container_type,
                                                                std::string_view container_id, WallTime now) {
    return db_try([&] {
        auto s = conn.prepare(
            "SELECT node_id FROM node_tombstones WHERE container_type = ? AND container_id = ? AND deleted_at > ?");
        s->bind(1, std::string(container_type));
        s->bind(2, std::string(container_id));
        s->bind(3, micros_z(now - NODE_TOMBSTONE_TTL_SECS));
        std::set<std::string> ids;
        while (s->executeStep()) ids.insert(RowReader(*s).text());
        return ids;
    });
}

std::set<std::string> load_recent_delete_tombstones(DbConnection& conn, std::string_view container_type,
                                                    std::string_view container_id, WallTime now) {
    auto r = try_load_recent_delete_tombstones(conn, container_type, container_id, now);
    if (r) return std::move(*r);
    logger.warn("Delete tombstone lookup failed \u2014 a stale listing may resurrect a deleted node",
                {{"container_type", std::string(container_type)},
                 {"container_id", std::string(container_id)},
                 {"error", r.error().message}});
    // After a failed read the caller sees an empty set, the same as when nothing was deleted.
    return {};
}

Result<std::int64_t> prune_expired_node_tombstones(DbConnection& conn, WallTime now) {
    return db_try([&]() -> std::int64_t {
        auto s = conn.prepare("DELETE FROM node_tombstones WHERE deleted_at < ?");
        // The retention time must not be shorter than the TTL, or this would remove tombstones the
        // lookups still count.
        s->bind(1, micros_z(now - NODE_TOMBSTONE_RETENTION_SECS));
        return s->exec();
    });
}

}  // namespace quilta::db
