// One listing's folders written into the folders table: adopted, added, renamed, moved or refreshed.
#include "sync/node_sync/persist_internal.hpp"

#include <vector>

#include "db/helpers/mutation_jobs.hpp"
#include "db/sql.hpp"
#include "sync/node_sync/guards.hpp"
#include "sync/propagation.hpp"

namespace quilta::sync::persist_detail {
namespace {

// The stored row as it stood before the batch wrote it. Its name and parent decide whether the
// folder counts as renamed or moved, and they become the old path in the reported change.
struct FolderSnapshot {
    std::string folder_id, name, parent;
};

// Filled by position in persist_folders_body, so a member added or moved here must be matched in
// that initializer, where neighbouring strings would swap without a compile error.
struct FolderRow {
    std::string folder_id, container, refreshed, name, parent, version, created, modified;
    bool restricted = false, dmca = false, locked = false;
    std::optional<bool> is_share_root;
    std::optional<std::string> share_id, lock_info, server_folder_id;
    std::int64_t change_seq = 0;

    // Compares everything but `refreshed`, since a later stamp alone is no reason to rewrite a
    // row. A column left out of this test would have its changes dropped, because an equal row
    // only gets stamped.
    bool same_but_refreshed(const FolderRow& o) const {
        return folder_id == o.folder_id && container == o.container && name == o.name && parent == o.parent &&
               version == o.version && created == o.created && modified == o.modified && restricted == o.restricted &&
               dmca == o.dmca && locked == o.locked && is_share_root == o.is_share_root && share_id == o.share_id &&
               lock_info == o.lock_info && server_folder_id == o.server_folder_id && change_seq == o.change_seq;
    }
};

// An error means the query failed, an empty optional that no row has this server id. The caller
// ends the batch on the error, as taking it for "no row" would add a known folder again.
Result<std::optional<FolderSnapshot>> find_folder_by_server_id(const Tables& t, DbConnection& conn, std::string_view id) {
    return db::db_try([&]() -> std::optional<FolderSnapshot> {
        auto s = conn.prepare(cat({"SELECT folder_id, name, parent FROM ", t.folders, " WHERE server_folder_id = ? LIMIT 1"}));
        s->bind(1, std::string(id));
        if (!s->executeStep()) return std::nullopt;
        db::RowReader r(*s);
        FolderSnapshot f;
        f.folder_id = r.text();
        f.name = r.text();
        f.parent = r.text();
        return f;
    });
}

// Finds a locally created folder still without a server id by parent and name. It answers only
// when exactly one row fits: with two local "Docs" under the same parent neither is picked, and
// the listed one is added as its own row. A failed query also gives none.
std::optional<std::string> adopt_temp_folder(const Tables& t, DbConnection& conn, const std::string& parent,
                                             const std::string& name) {
    auto r = db::db_try([&] {
        auto s = conn.prepare(cat({"SELECT folder_id FROM ", t.folders,
                                   " WHERE parent = ? AND name = ? AND ", kTempFolderIdRange,
                                   " AND server_folder_id IS NULL"}));
        s->bind(1, parent);
        s->bind(2, name);
        return db::collect_rows<std::string>(*s, [](SQLite::Statement& st) { return db::RowReader(st).text(); });
    });
    if (r && r->size() == 1) return r->front();
    return std::nullopt;
}

// A failed read and a missing row both come back empty, so the caller then treats the folder as
// having no stored row.
std::optional<FolderRow> load_folder_row(const Tables& t, DbConnection& conn, std::string_view folder_id) {
    auto r = db::db_try([&]() -> std::optional<FolderRow> {
        auto s = conn.prepare(cat({"SELECT folder_id, ", t.container_column,
                                   ", refreshed, name, parent, version, created, modified, restricted, dmca, locked, "
                                   "is_share_root, ",
                                   t.folder_share_column, ", lock_info, server_folder_id, change_seq FROM ", t.folders,
                                   " WHERE folder_id = ? LIMIT 1"}));
        s->bind(1, std::string(folder_id));
        if (!s->executeStep()) return std::nullopt;
        db::RowReader r(*s);
        FolderRow row;
        // The reads follow the column order of the SELECT above; change both together.
        row.folder_id = r.text();
        row.container = r.text();
        row.refreshed = r.text();
        row.name = r.text();
        row.parent = r.text();
        row.version = r.text();
        row.created = r.text();
        row.modified = r.text();
        row.restricted = r.boolean();
        row.dmca = r.boolean();
        row.locked = r.boolean();
        row.is_share_root = r.opt_bool();
        row.share_id = r.opt_text();
        row.lock_info = r.opt_text();
        row.server_folder_id = r.opt_text();
        row.change_seq = r.i64();
        return row;
    });
    return r ? *r : std::nullopt;
}

// Keyed on the local id, so an adopted folder keeps the id it was created with and gains its
// server id in the same row.
VoidResult upsert_folder_row(const Tables& t, DbConnection& conn, const FolderRow& row) {
    return db::db_try([&] {
        db::UpsertColumns c;
        c.text("folder_id", row.folder_id);
        c.text(t.container_column, row.container);
        for (const auto& [name, value] : {std::pair{"refreshed", &row.refreshed}, {"name", &row.name}, {"parent", &row.parent},
                                          {"version", &row.version}, {"created", &row.created}, {"modified", &row.modified}})
            c.text(name, *value);
        c.flag("restricted", row.restricted);
        c.flag("dmca", row.dmca);
        c.flag("locked", row.locked);
        c.opt_flag("is_share_root", row.is_share_root);
        c.opt_text(t.folder_share_column, row.share_id);
        c.opt_text("lock_info", row.lock_info);
        c.opt_text("server_folder_id", row.server_folder_id);
        c.i64("change_seq", row.change_seq);
        c.exec(conn, t.folders, "folder_id");
    });
}


}  // namespace

// Takes each folder through the same order: skip what local work holds back, match by server id,
// adopt or add, compare with the stored row, then stamp or write it. Failed lookups and anchors
// return an error and end the batch; a single row that cannot be stamped or written only sets
// `row_lost`, and the loop goes on.
Result<PersistedFolders> persist_folders_body(const Tables& t, DbConnection& conn, const ListedBatch& b,
                                              std::span<const ListedFolder> folders) {
    PersistedFolders out;
    if (folders.empty()) return out;
    const auto& logger = logger_of(t);
    auto parent = resolve_parent(t, conn, b.container_id, b.parent_id);
    if (!parent) return tl::unexpected(parent.error());
    auto suppressed = load_suppressed_ids(t, conn, true, b.container_id, b.now);
    if (!suppressed) return tl::unexpected(suppressed.error());
    const auto container = t.container(b.container_id);
    BatchAnchor anchor;
    // Takes a local or a server id, which is why the calls below can pass either.
    auto refresh = [&](std::string_view id) {
        if (!refresh_row(t, conn, true, id, b.refreshed)) out.row_lost = true;
    };
    const RefreshOnlyUpdate refresh_only = [&](DbConnection&, std::string_view id, std::string_view) { refresh(id); };

    for (const auto& folder : folders) {
        // Tested before anything else, so a suppressed folder gets no stamp, history entry or
        // reported change.
        if (suppressed->contains(folder.id)) {
            if (!t.share)
                logger.info("persist: skipping re-add of delete-event-flagged folder (stale listing still returns it)",
                            {{"workspace_id", b.container_id}, {"server_folder_id", folder.id}});
            continue;
        }
        if (reconcile_listed_node_with_pending_job(conn, container, b.parent_id, b.refreshed,
                                                   {folder.id, folder.name, true}, b.pending,
                                                   refresh_only) == ListedNodeDecision::Skip)
            continue;
        auto found = find_folder_by_server_id(t, conn, folder.id);
        if (!found) return tl::unexpected(found.error());
        const std::optional<FolderSnapshot> snapshot = std::move(*found);
        // While a rename or move job is pending, the listing may still show the old path. If the
        // row says "Plans" and the listing "Draft", the row keeps "Plans" and only takes the
        // stamp.
        if (snapshot && (snapshot->name != folder.name || snapshot->parent != *parent)) {
            if (pending_job(db::has_pending_rename_move_jobs(conn, t.container_type, b.container_id, folder.id))) {
                logger.info(t.preserve_folder,
                            {{"node_id", folder.id}, {"local_name", snapshot->name}, {"server_name", folder.name}});
                refresh(folder.id);
                continue;
            }
            const bool renamed = snapshot->name != folder.name;
            const bool moved = snapshot->parent != *parent;
            logger.info(t.folder_changed, {{"folder_id", folder.id}, {"old_name", snapshot->name},
                                           {"new_name", folder.name}, {"old_parent", snapshot->parent},
                                           {"new_parent", *parent}});
            if (renamed)
                record_remote_rename(t, conn, b.container_id, b.now, snapshot->folder_id, "folder", folder.name,
                                     snapshot->name, 0);
            // At least one of the two flags holds here, so the last branch is a pure move. "A"
            // under P1 listed as "B" under P2 is recorded as renamed and moved; listed as "A"
            // under P2, as moved.
            history::ChangeData change;
            if (renamed && moved)
                change = history::RenamedAndMovedData{snapshot->name, folder.name, snapshot->parent, *parent, {}, {}};
            else if (renamed) change = history::RenamedData{snapshot->name, folder.name};
            else change = history::MovedData{snapshot->parent, *parent, {}, {}};
            history::record_file_history(conn, t.target(b.container_id, snapshot->folder_id, folder.id, true),
                                         history::Origin::Remote, change, b.now);
        }
        std::string local_id;
        bool is_new = false;
        if (snapshot) {
            local_id = snapshot->folder_id;
        } else {
            // Asked only when no row has the server id: adding the folder now would bring back one
            // that a pending job is taking away.
            if (pending_job(db::has_pending_delete_transfer_jobs(conn, t.container_type, b.container_id, folder.id)))
                continue;
            // `is_new` stays false for an adopted folder, so it gets no history entry and no Added
            // change: it already exists locally under this id.
            if (auto temp = adopt_temp_folder(t, conn, *parent, folder.name)) {
                local_id = std::move(*temp);
            } else {
                local_id = folder.id;
                is_new = true;
            }
        }
        std::string write_parent = *parent;
        // A folder must not be its own parent, or a walk up the tree would never end. If F7 is
        // listed inside F7, it is stored directly under the container instead.
        if (write_parent == local_id) {
            logger.error(t.self_parented, {{"folder_id", local_id}, {t.container_column, b.container_id}});
            write_parent = std::string(b.container_id);
        }
        if (is_new) {
            complete_propagation_probe(b.container_id, folder.id);
            history::record_file_history(conn, t.target(b.container_id, folder.id, folder.id, true), history::Origin::Remote,
                                         remote_add(folder.name, b.parent_id, std::nullopt, folder.modified), b.now);
        }
        // Read by local id, since an adopted folder has no snapshot and the comparison needs the
        // full row.
        const std::optional<FolderRow> stored = load_folder_row(t, conn, local_id);
        std::optional<ListingSnapshot> listing;
        if (stored) listing = ListingSnapshot{stored->version, stored->modified, stored->name, stored->parent, stored->change_seq};
        const auto comparison = compare_listing_snapshot(listing, folder.version, folder.modified, folder.name, write_parent);
        std::int64_t change_seq = comparison.kept_change_seq.value_or(0);
        // The anchor is taken only for a changed row, so a listing that changes nothing takes
        // none; otherwise the row keeps its earlier number.
        if (comparison.changed) {
            ++b.stats.rows_changed;
            auto seq = anchor.take(conn);
            if (!seq) return tl::unexpected(seq.error());
            change_seq = *seq;
        }
        FolderRow row{local_id, std::string(b.container_id), std::string(b.refreshed), folder.name, write_parent,
                      folder.version, folder.created, folder.modified, folder.restricted, folder.dmca, folder.locked,
                      folder.is_share_root, folder.share_id, compact_sorted_json(folder.lock_info), folder.id, change_seq};
        if (stored && stored->same_but_refreshed(row)) {
            ++b.stats.rows_refreshed;
            refresh(local_id);
            continue;
        }
        ++b.stats.rows_written;
        if (auto written = upsert_folder_row(t, conn, row); !written) {
            logger.error("Failed to insert/update folder", {{"folder_id", local_id}, {"error", written.error().message}});
            // Skipping the rest keeps a change from being reported for a row that was not stored.
            out.row_lost = true;
            continue;
        }
        // Compares with the parent actually written, which can differ from the listed one after
        // the self-parent fallback. An adopted folder has no snapshot and reports nothing.
        if (is_new) out.changes.push_back({FolderChange::Added{local_id}});
        else if (snapshot && (snapshot->name != row.name || snapshot->parent != row.parent))
            out.changes.push_back({FolderChange::PathChanged{local_id, snapshot->parent, snapshot->name}});
    }
    // Unlike the file upsert, the folder upsert writes no seen mark, so the mark is set here,
    // after the loop has written or stamped its rows.
    if (auto seen = mark_seen(t, conn, true, b); !seen) return tl::unexpected(seen.error());
    return out;
}

}  // namespace quilta::sync::persist_detail
