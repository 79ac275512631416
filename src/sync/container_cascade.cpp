/*
 * Deletes a set of containers with their file and folder rows in one immediate transaction, and
 * hands the caller the Delete operations of their roots only if that transaction succeeded. The
 * operations wait in a local sink until then. Tables, column, messages and the path step come from
 * the `ContainerCascade` passed in. On failure the error is logged and `ops` stays as it was.
 */
#include "sync/container_cascade.hpp"

#include <fmt/format.h>

#include "db/helpers/settings.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"

namespace quilta::sync {
namespace {

Result<std::int64_t> delete_by_container(db::DbConnection& conn, const char* table, const char* column,
                                         std::span<const std::string> ids) {
    // Ids go in chunks because each takes a bound parameter and SQLite limits how many one
    // statement may have.
    return db::for_each_id_chunk(ids, [&](std::span<const std::string> chunk) {
        return db::db_try([&]() -> std::int64_t {
            SQLite::Statement s(conn.db(), fmt::format("DELETE FROM {} WHERE {}", table, db::in_condition(column, chunk.size())));
            db::bind_texts(s, 1, chunk);
            return s.exec();
        });
    });
}

}  // namespace

void sweep_stale_containers_with_cascade(const ContainerCascade& kind, db::DbConnection& conn,
                                         std::span<const std::string> stale_ids, std::vector<cloud_filter::PlaceholderOp>& ops) {
    if (stale_ids.empty()) return;
    stored::PlaceholderOpSink sink;
    // Root paths are read from the rows the transaction is about to delete.
    for (const auto& id : stale_ids) kind.emit_root_delete(sink, conn, id);

    auto swept = db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> Result<std::uint64_t> {
        // An error from any step, the anchor's included, fails the whole run, so no root Delete is
        // handed out for a half-done sweep.
        if (auto files = delete_by_container(c, kind.files_table, kind.container_column, stale_ids); !files)
            return tl::unexpected(files.error());
        if (auto folders = delete_by_container(c, kind.folders_table, kind.container_column, stale_ids); !folders)
            return tl::unexpected(folders.error());
        auto containers = delete_by_container(c, kind.containers_table, kind.container_column, stale_ids);
        if (!containers) return tl::unexpected(containers.error());
        // Counts container rows only. It can be 0 although ids were given, if their rows were
        // already gone; then nothing is logged, but the anchor still advances.
        const auto count = static_cast<std::uint64_t>(*containers);
        if (kind.log_count_before_anchor && count > 0) kind.logger->info(kind.swept_message, {{"count", count}});
        if (auto anchor = db::bump_sync_anchor(c); !anchor) return tl::unexpected(anchor.error());
        if (!kind.log_count_before_anchor && count > 0) kind.logger->info(kind.swept_message, {{"count", count}});
        return count;
    });
    if (!swept) {
        // The sink goes with its operations: none of them describes a committed change.
        kind.logger->error(kind.failed_message, {{"error", swept.error().message}});
        return;
    }
    auto drained = stored::drain_placeholder_op_sink(sink);
    ops.insert(ops.end(), std::make_move_iterator(drained.begin()), std::make_move_iterator(drained.end()));
}

}  // namespace quilta::sync
