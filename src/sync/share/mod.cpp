/*
 * Walks one share's folder tree into the database, stamps its last complete pass and picks the
 * share rows a sweep may remove. The walk gets its share-specific parts as callbacks: a lookup of
 * a folder's id by server id, and store_share_listing, which writes a listing in chunks and feeds
 * the resulting placeholder operations to a sink. The stale query reads `refreshed`, while the
 * activity stamp goes into a column of its own.
 */
#include "sync/share/mod.hpp"

#include "base/log.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "sync/node_sync/walk.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::share");

VoidResult store_share_listing(db::DbConnection& conn, const ListedBatch& batch, const storage::FolderListing& listing,
                               stored::PlaceholderOpSink& sink) {
    // Both halves run whatever the other gives: a failed file chunk does not keep the folders from
    // being stored.
    auto files_stored = store_in_chunks<storage::ListedFile>(listing.files, [&](std::span<const storage::ListedFile> chunk) {
        return emit_share_file_diffs(conn, batch.container_id, [&] { return persist_share_files(conn, batch, chunk); }, sink);
    });
    auto folders_stored =
        store_in_chunks<storage::ListedFolder>(listing.folders, [&](std::span<const storage::ListedFolder> chunk) {
            return emit_share_folder_diffs(conn, batch.container_id, [&] { return persist_share_folders(conn, batch, chunk); },
                                           sink);
        });
    // When both halves failed the files' error is the one returned and the folders' error is
    // dropped.
    return files_stored ? folders_stored : files_stored;
}

}  // namespace

rt::Task<NodeSyncOutcome> sync_share_nodes(state::AppState& app, db::DbConnection& conn, std::string share_id,
                                           HandOff hand_off) {
    WalkBindings bindings{storage::ContainerRef::share(std::move(share_id)), "Share",
                          [](db::DbConnection& c, std::string_view id, std::string_view parent) {
                              return db::load_share_folder_id_by_server_id(c, id, parent);
                          },
                          store_share_listing, std::move(hand_off)};
    auto walk = run_node_sync_walk(app, conn, std::move(bindings));
    co_return co_await std::move(walk);
}

VoidResult update_share_sync_activity(db::DbConnection& conn, const std::string& share_id, const std::string& timestamp) {
    auto updated = db::db_try([&] {
        // An id without a row updates nothing and still counts as success, since the number of
        // changed rows is not looked at.
        auto s = conn.prepare("UPDATE `shares` SET `last_sync_activity` = ? WHERE (`shares`.`share_id` = ?)");
        s->bind(1, timestamp);
        s->bind(2, share_id);
        s->exec();
    });
    if (updated) return {};
    logger.error("Failed to update share sync activity", {{"share_id", share_id}, {"error", updated.error().message}});
    return updated;
}

Ids load_stale_share_ids(db::DbConnection& conn, const std::string& cutoff, bool hold) {
    auto stale = db::db_try([&] {
        // The comparison is strict, so a row stamped exactly at the cut-off is not stale, and a
        // NULL `refreshed` never matches.
        auto s = conn.prepare("SELECT share_id FROM shares WHERE refreshed < ?");
        s->bind(1, cutoff);
        return db::collect_rows<std::string>(*s, [](SQLite::Statement& st) { return db::RowReader(st).text(); });
    });
    if (!stale) {
        logger.error("Failed to query stale share IDs", {{"error", stale.error().message}});
        return {};
    }
    if (!hold || stale->empty()) return std::move(*stale);
    auto internal = db::load_internal_share_ids(conn);
    // Without the internal ids the rows to hold cannot be told from the others, so nothing is
    // offered for sweeping.
    if (!internal) {
        logger.error("Failed to classify internal shares \u2014 skipping share sweep", {{"error", internal.error().message}});
        return {};
    }
    Ids kept;
    std::size_t held = 0;
    // With stale a, b, c and internal b, kept becomes a, c in the query's order and held is 1.
    for (auto& id : *stale) {
        if (std::find(internal->begin(), internal->end(), id) != internal->end()) ++held;
        else kept.push_back(std::move(id));
    }
    if (held > 0)
        logger.debug("Holding workspace-internal share rows: no workspace-share listing this pass", {{"count", held}});
    return kept;
}

}  // namespace quilta::sync
