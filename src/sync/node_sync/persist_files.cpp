// One listing's files written into the files table: adopted, added, renamed, moved or refreshed.
#include "sync/node_sync/persist_internal.hpp"

#include <map>
#include <vector>

#include "db/helpers/mutation_jobs.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "sync/node_sync/guards.hpp"
#include "sync/propagation.hpp"

namespace quilta::sync::persist_detail {
namespace {

struct FileMatch {
    std::string file_id, name;
    std::optional<std::string> zero_since;
    std::string parent;
};

FileMatch read_match(SQLite::Statement& s) {
    db::RowReader r(s);
    FileMatch m;
    m.file_id = r.text();
    m.name = r.text();
    m.zero_since = r.opt_text();
    m.parent = r.text();
    return m;
}


constexpr const char* kMatchColumns = "SELECT file_id, name, zero_since, parent FROM ";

std::optional<FileMatch> adopt_temp_file(const Tables& t, DbConnection& conn, const std::string& parent,
                                         const ListedFile& file) {
    if (!file.hash.empty() && !file.hash_algo.empty()) {
        auto by_hash = db::db_try([&]() -> std::optional<FileMatch> {
            auto s = conn.prepare(cat({kMatchColumns, t.files,
                                       " WHERE parent = ? AND name = ? AND hash = ? AND hash_algo = ? AND ", kTempIdRange,
                                       " AND server_file_id IS NULL ORDER BY refreshed DESC, id ASC LIMIT 1"}));
            s->bind(1, parent);
            s->bind(2, file.name);
            s->bind(3, file.hash);
            s->bind(4, file.hash_algo);
            if (!s->executeStep()) return std::nullopt;
            return read_match(*s);
        });
        if (by_hash && *by_hash) return *by_hash;
    }
    auto by_name = db::db_try([&] {
        auto s = conn.prepare(cat({kMatchColumns, t.files,
                                   " WHERE parent = ? AND name = ? AND ", kTempIdRange,
                                   " AND server_file_id IS NULL"}));
        s->bind(1, parent);
        s->bind(2, file.name);
        return db::collect_rows<FileMatch>(*s, read_match);
    });
    if (by_name && by_name->size() == 1) return by_name->front();
    return std::nullopt;
}

// The columns persist owns, in table order.
struct FileRow {
    std::string file_id, container, refreshed, name, parent, version, created, modified;
    std::int64_t size = 0;
    std::string hash, hash_algo, mimetype, mimecategory;
    bool restricted = false, dmca = false, locked = false;
    std::optional<std::string> lock_info, metadata;
    std::string node_type;
    std::optional<std::string> zero_since, server_file_id;
    std::int64_t change_seq = 0;

    // The MIME members and the metadata are no longer kept: what a row stored of them before
    // does not make it differ.
    bool same_but_refreshed(const FileRow& o) const {
        return file_id == o.file_id && container == o.container && name == o.name && parent == o.parent &&
               version == o.version && created == o.created && modified == o.modified && size == o.size &&
               hash == o.hash && hash_algo == o.hash_algo && restricted == o.restricted && dmca == o.dmca &&
               locked == o.locked && lock_info == o.lock_info && node_type == o.node_type && zero_since == o.zero_since &&
               server_file_id == o.server_file_id && change_seq == o.change_seq;
    }
};

std::string file_row_select(const Tables& t) {
    return cat({"SELECT file_id, ", t.container_column,
                ", refreshed, name, parent, version, created, modified, size, hash, hash_algo, mimetype, "
                "mimecategory, restricted, dmca, locked, lock_info, metadata, node_type, zero_since, "
                "server_file_id, change_seq FROM ",
                t.files});
}

FileRow read_file_row(SQLite::Statement& s) {
    db::RowReader r(s);
    FileRow row;
    row.file_id = r.text();
    row.container = r.text();
    row.refreshed = r.text();
    row.name = r.text();
    row.parent = r.text();
    row.version = r.text();
    row.created = r.text();
    row.modified = r.text();
    row.size = r.i64();
    row.hash = r.text();
    row.hash_algo = r.text();
    row.mimetype = r.text();
    row.mimecategory = r.text();
    row.restricted = r.boolean();
    row.dmca = r.boolean();
    row.locked = r.boolean();
    row.lock_info = r.opt_text();
    row.metadata = r.opt_text();
    row.node_type = r.text();
    row.zero_since = r.opt_text();
    row.server_file_id = r.opt_text();
    row.change_seq = r.i64();
    return row;
}

std::optional<FileRow> load_file_row(const Tables& t, DbConnection& conn, std::string_view file_id) {
    auto r = db::db_try([&]() -> std::optional<FileRow> {
        auto s = conn.prepare(file_row_select(t) + " WHERE file_id = ? LIMIT 1");
        s->bind(1, std::string(file_id));
        if (!s->executeStep()) return std::nullopt;
        return read_file_row(*s);
    });
    return r ? *r : std::nullopt;
}

// A JSON array of the ids, bound as one value that `json_each` reads back: the statement text
// stays the same whatever the number of ids, so the connection's cache keeps one statement.
std::string json_id_list(const std::vector<std::string>& ids) { return db::json_text_array(ids); }

constexpr const char* kIdsIn = " IN (SELECT value FROM json_each(?))";

// The stored rows a batch of listed files can meet, read in one statement: those whose server id
// or local id is a listed id. Kept up to date with the batch's own writes.
class StoredFiles {
public:
    VoidResult load(const Tables& t, DbConnection& conn, const std::vector<std::string>& listed_ids) {
        if (listed_ids.empty()) return {};
        return db::db_try([&] {
            auto s = conn.prepare(file_row_select(t) + " WHERE server_file_id" + kIdsIn + " OR file_id" + kIdsIn);
            const std::string ids = json_id_list(listed_ids);
            s->bind(1, ids);
            s->bind(2, ids);
            while (s->executeStep()) remember(read_file_row(*s));
        });
    }
    const FileRow* by_server_id(std::string_view id) const {
        auto it = by_server_.find(id);
        return it == by_server_.end() ? nullptr : by_file_id(it->second);
    }
    const FileRow* by_file_id(std::string_view id) const {
        auto it = by_file_.find(id);
        return it == by_file_.end() ? nullptr : &it->second;
    }
    void remember(FileRow row) {
        if (auto old = by_file_.find(row.file_id); old != by_file_.end() && old->second.server_file_id &&
                                                   old->second.server_file_id != row.server_file_id)
            by_server_.erase(*old->second.server_file_id);
        if (row.server_file_id) by_server_.insert_or_assign(*row.server_file_id, row.file_id);
        std::string id = row.file_id;
        by_file_.insert_or_assign(std::move(id), std::move(row));
    }

private:
    std::map<std::string, FileRow, std::less<>> by_file_;
    std::map<std::string, std::string, std::less<>> by_server_;  // to the row's file id
};

// Whether a folder holds local files still waiting for their service id: only then can a
// listed file be adopted instead of added, so only then is each one looked up.
Result<bool> has_temp_files_under(const Tables& t, DbConnection& conn, const std::string& parent) {
    return db::db_try([&] {
        auto s = conn.prepare(cat({"SELECT 1 FROM ", t.files, " WHERE parent = ? AND ", kTempIdRange,
                                   " AND server_file_id IS NULL LIMIT 1"}));
        s->bind(1, parent);
        return s->executeStep();
    });
}

// An absent optional is neither inserted nor assigned, so it never clears a stored value; only
// an absent `zero_since` is written as NULL: content ends the empty spell.
VoidResult upsert_file_row(const Tables& t, DbConnection& conn, const FileRow& row) {
    return db::db_try([&] {
        db::UpsertColumns c;
        c.text("file_id", row.file_id);
        c.text(t.container_column, row.container);
        for (const auto& [name, value] : {std::pair{"refreshed", &row.refreshed}, {"name", &row.name}, {"parent", &row.parent},
                                          {"version", &row.version}, {"created", &row.created}, {"modified", &row.modified}})
            c.text(name, *value);
        c.i64("size", row.size);
        for (const auto& [name, value] : {std::pair{"hash", &row.hash}, {"hash_algo", &row.hash_algo},
                                          {"mimetype", &row.mimetype}, {"mimecategory", &row.mimecategory}})
            c.text(name, *value);
        c.flag("restricted", row.restricted);
        c.flag("dmca", row.dmca);
        c.flag("locked", row.locked);
        c.opt_text("lock_info", row.lock_info);
        c.opt_text("metadata", row.metadata);
        c.text("node_type", row.node_type);
        c.nullable_text("zero_since", row.zero_since);
        c.opt_text("server_file_id", row.server_file_id);
        c.i64("change_seq", row.change_seq);
        // The batch's seen mark, written with the row rather than by a second pass over it.
        c.flag("seen_in_listing", true);
        c.exec(conn, t.files, "file_id");
    });
}

bool content_differs(const FileRow& stored, const FileRow& next) {
    if (!stored.hash.empty() && !next.hash.empty() && stored.hash_algo == next.hash_algo) return stored.hash != next.hash;
    return stored.size != next.size || stored.modified != next.modified;
}

// A stored version "0" never reports new content, nor does content this client placed or is
// placing over the file (a listing can come between an upload's placement and its settling, or
// show an earlier edit while a later one is queued): that is no change made elsewhere.
bool updated(const Tables& t, DbConnection& conn, const std::optional<FileRow>& stored, const FileRow& next) {
    if (!stored || stored->version == "0" || !content_differs(*stored, next)) return false;
    auto own = db::is_own_file_content(conn, std::string_view(t.container_type) == "share", stored->file_id,
                                       next.server_file_id.value_or(""), next.hash);
    return !(own && *own);
}


// The rows of a files batch that only take the batch's stamp, written in two statements at its
// end: the stamp, then the seen mark of those rows alone (a mark of the container's rows by stamp
// reads all of them, once per listing). A row the batch writes carries its mark itself.
struct FileStamps {
    std::vector<std::string> refreshed;  // local or server ids, as refresh_row matches them
    std::vector<std::string> touched;

    bool refresh_all(const Tables& t, DbConnection& conn, std::string_view stamp) const {
        if (refreshed.empty()) return true;
        auto r = db::db_try([&] {
            auto s = conn.prepare(cat({"UPDATE ", t.files, " SET refreshed = ? WHERE file_id", kIdsIn,
                                       " OR server_file_id", kIdsIn}));
            const std::string ids = json_id_list(refreshed);
            s->bind(1, std::string(stamp));
            s->bind(2, ids);
            s->bind(3, ids);
            s->exec();
        });
        if (r) return true;
        logger_of(t).error(t.refresh_file_failed, {{"rows", refreshed.size()}, {"error", r.error().message}});
        return false;
    }
    VoidResult mark_seen(const Tables& t, DbConnection& conn, const ListedBatch& b) const {
        if (touched.empty()) return {};
        return db::db_try([&] {
            auto s = conn.prepare(cat({"UPDATE ", t.files, " SET seen_in_listing = ? WHERE ", t.container_column,
                                       " = ? AND refreshed = ? AND (file_id", kIdsIn, " OR server_file_id", kIdsIn, ")"}));
            const std::string ids = json_id_list(touched);
            s->bind(1, 1);
            s->bind(2, std::string(b.container_id));
            s->bind(3, std::string(b.refreshed));
            s->bind(4, ids);
            s->bind(5, ids);
            s->exec();
        });
    }
};


}  // namespace

Result<PersistedFiles> persist_files_body(const Tables& t, DbConnection& conn, const ListedBatch& b,
                                          std::span<const ListedFile> files) {
    PersistedFiles out;
    if (files.empty()) return out;
    const auto& logger = logger_of(t);
    auto parent = resolve_parent(t, conn, b.container_id, b.parent_id);
    if (!parent) return tl::unexpected(parent.error());
    auto suppressed = load_suppressed_ids(t, conn, false, b.container_id, b.now);
    if (!suppressed) return tl::unexpected(suppressed.error());
    // What each file would otherwise look up alone, read once for the batch.
    std::vector<std::string> listed_ids;
    listed_ids.reserve(files.size());
    for (const auto& file : files)
        if (!suppressed->contains(file.id)) listed_ids.push_back(file.id);
    StoredFiles stored_rows;
    if (auto loaded = stored_rows.load(t, conn, listed_ids); !loaded) return tl::unexpected(loaded.error());
    auto removals = db::load_pending_delete_transfer_node_ids(conn, t.container_type, b.container_id);
    if (!removals) return tl::unexpected(removals.error());
    auto temp_files_here = has_temp_files_under(t, conn, *parent);
    if (!temp_files_here) return tl::unexpected(temp_files_here.error());

    const auto container = t.container(b.container_id);
    BatchAnchor anchor;
    FileStamps stamps;
    auto refresh = [&](std::string_view id) {
        stamps.refreshed.emplace_back(id);
        stamps.touched.emplace_back(id);
    };
    const RefreshOnlyUpdate refresh_only = [&](DbConnection&, std::string_view id, std::string_view) { refresh(id); };

    for (const auto& file : files) {
        if (suppressed->contains(file.id)) continue;
        if (reconcile_listed_node_with_pending_job(conn, container, b.parent_id, b.refreshed, {file.id, file.name, false},
                                                   b.pending, refresh_only) == ListedNodeDecision::Skip)
            continue;
        const FileRow* by_server = stored_rows.by_server_id(file.id);
        std::optional<FileMatch> match;
        if (by_server) match = FileMatch{by_server->file_id, by_server->name, by_server->zero_since, by_server->parent};
        if (match && (match->name != file.name || match->parent != *parent)) {
            if (pending_job(db::has_pending_rename_move_jobs(conn, t.container_type, b.container_id, file.id))) {
                logger.info(t.preserve_file, {{"node_id", file.id}, {"local_name", match->name}, {"server_name", file.name}});
                refresh(file.id);
                continue;
            }
        }
        bool adopted = false;
        if (!match) {
            if (removals->contains(file.id)) continue;
            if (*temp_files_here) {
                match = adopt_temp_file(t, conn, *parent, file);
                adopted = match.has_value();
            }
        }
        const bool is_new = !match;
        const std::string local_id = match ? match->file_id : file.id;
        if (is_new) {
            complete_propagation_probe(b.container_id, file.id);
            history::record_file_history(
                conn, t.target(b.container_id, file.id, file.id, false), history::Origin::Remote,
                remote_add(file.name, b.parent_id, file.hash.empty() ? std::nullopt : std::optional(file.hash), file.modified),
                b.now);
        } else if (match->name != file.name) {
            record_remote_rename(t, conn, b.container_id, b.now, local_id, "file", file.name, match->name, file.size);
            history::record_file_history(conn, t.target(b.container_id, local_id, file.id, false),
                                         history::Origin::Remote, history::RenamedData{match->name, file.name}, b.now);
        }

        // Only marks since when a file is empty: an empty file is often wanted (markers, locks,
        // `__init__.py`), so a listing never deletes it at the service.
        std::optional<std::string> zero_since;
        if (file.size == 0) zero_since = match && match->zero_since ? match->zero_since : std::string(b.refreshed);

        std::optional<FileRow> stored;
        if (adopted) stored = load_file_row(t, conn, local_id);
        else if (const FileRow* known = stored_rows.by_file_id(local_id)) stored = *known;
        std::optional<ListingSnapshot> snapshot;
        if (stored) snapshot = ListingSnapshot{stored->version, stored->modified, stored->name, stored->parent, stored->change_seq};
        const auto comparison = compare_listing_snapshot(snapshot, file.version, file.modified, file.name, *parent);
        std::int64_t change_seq = comparison.kept_change_seq.value_or(0);
        if (comparison.changed) {
            ++b.stats.rows_changed;
            auto seq = anchor.take(conn);
            if (!seq) return tl::unexpected(seq.error());
            change_seq = *seq;
        }

        // The MIME members and the metadata are not kept: nothing reads them, and at account scale
        // they were a third of the database.
        FileRow row{local_id, std::string(b.container_id), std::string(b.refreshed), file.name, *parent, file.version,
                    file.created, file.modified, file.size, file.hash, file.hash_algo, "", "",
                    file.restricted, file.dmca, file.locked, compact_sorted_json(file.lock_info),
                    std::nullopt, file.is_note ? "note" : "file", zero_since, file.id, change_seq};
        if (stored && stored->same_but_refreshed(row)) {
            ++b.stats.rows_refreshed;
            refresh(local_id);
            continue;
        }
        ++b.stats.rows_written;
        if (auto written = upsert_file_row(t, conn, row); !written) {
            logger.error("Failed to insert/update file", {{"file_id", local_id}, {"error", written.error().message}});
            out.row_lost = true;
            continue;
        }
        if (match && match->name != file.name) {
            out.changes.push_back({FileChange::PathChanged{local_id, match->parent, match->name,
                                                           updated(t, conn, stored, row)}});
        } else if (is_new) {
            out.changes.push_back({FileChange::Added{local_id}});
        } else if (match->parent != *parent) {
            out.changes.push_back({FileChange::PathChanged{local_id, match->parent, match->name,
                                                           updated(t, conn, stored, row)}});
        } else if (updated(t, conn, stored, row)) {
            out.changes.push_back({FileChange::Updated{local_id}});
        }
        stored_rows.remember(std::move(row));
    }
    if (!stamps.refresh_all(t, conn, b.refreshed)) out.row_lost = true;
    if (auto seen = stamps.mark_seen(t, conn, b); !seen) return tl::unexpected(seen.error());
    return out;
}

}  // namespace quilta::sync::persist_detail
