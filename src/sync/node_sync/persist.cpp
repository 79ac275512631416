/*
 * Stores listed files and folders in the workspace or share tables through one set of bodies, with
 * a table description supplying the names, messages and loggers that differ. The public functions
 * pick the description and hand over the batch; the helpers in persist_detail serve those bodies.
 * They find the ids a listing must not bring back, translate service parents into local folders,
 * build history entries and flag the rows a batch has touched. The batch's refreshed stamp ties
 * the steps together, because the seen flag is set on the rows that carry it.
 */
#include "sync/node_sync/persist.hpp"

#include "sync/node_sync/persist_internal.hpp"

#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "json/messages.hpp"
#include "json/time.hpp"
#include "json/utf8.hpp"

namespace quilta::sync {
namespace persist_detail {

// Initialized by position, so the order must match the fields of Tables and the share set below.
// Several neighbours are plain strings, and a swapped pair would still compile and end up in the
// SQL or the logs.
const Tables kWorkspaceTables{
    "workspace",
    "workspace_id",
    "workspace_files",
    "workspace_folders",
    "share_id",
    "quilta_desktop_lib::sync::workspace::persist",
    "Preserving optimistic workspace file name/parent: rename/move enqueued after the sync snapshot",
    "Preserving optimistic workspace folder name/parent: rename/move enqueued after the sync snapshot",
    "Workspace folder name/parent changed",
    "Refusing to persist self-parented workspace folder; re-rooting to workspace root",
    "Failed to update workspace file refreshed",
    "Failed to update workspace folder refreshed",
    false};

const Tables kShareTables{
    "share",
    "share_id",
    "share_files",
    "share_folders",
    "share_id_field",
    "quilta_desktop_lib::sync::share::persist",
    "Preserving optimistic share file name/parent: rename/move enqueued after the sync snapshot",
    "Preserving optimistic share folder name/parent: rename/move enqueued after the sync snapshot",
    "Share folder name/parent changed",
    "Refusing to persist self-parented share folder; re-rooting to share root",
    "Failed to update share file refreshed",
    "Failed to update share folder refreshed",
    true};

// The loggers are built on first use and live for the whole run, so the returned reference stays
// valid.
const log::Logger& logger_of(const Tables& t) {
    static const log::Logger workspace(kWorkspaceTables.logger_name);
    static const log::Logger share(kShareTables.logger_name);
    return t.share ? share : workspace;
}

// Moves only the refreshed stamp and leaves name, parent and the other columns as they are. An
// update that matches no row still returns true; false means the statement failed, which is logged
// here.
bool refresh_row(const Tables& t, DbConnection& conn, bool folder, std::string_view node_id, std::string_view refreshed) {
    const char* id = folder ? "folder_id" : "file_id";
    const char* server = folder ? "server_folder_id" : "server_file_id";
    auto r = db::db_try([&] {
        // The id may be the local or the service one, hence the OR and the same value bound twice.
        // There is no container condition, so the id alone has to identify the row.
        auto s = conn.prepare(cat({"UPDATE ", folder ? t.folders : t.files, " SET refreshed = ? WHERE ", id, " = ? OR ",
                                   server, " = ?"}));
        s->bind(1, std::string(refreshed));
        s->bind(2, std::string(node_id));
        s->bind(3, std::string(node_id));
        s->exec();
    });
    if (r) return true;
    logger_of(t).error(folder ? t.refresh_folder_failed : t.refresh_file_failed,
                       {{"node_id", node_id}, {"error", r.error().message}});
    return false;
}

// Server ids of the container's pre-flagged rows and its recent delete tombstones.
Result<std::set<std::string, std::less<>>> load_suppressed_ids(const Tables& t, DbConnection& conn, bool folder,
                                                               std::string_view container_id, db::WallTime now) {
    // First source: rows whose missing_since holds the pre-flag sentinel. Rows with an ordinary
    // strike time do not match and are not suppressed.
    auto flagged = db::db_try([&] {
        auto s = conn.prepare(cat({"SELECT ", folder ? "server_folder_id" : "server_file_id", " FROM ",
                                   folder ? t.folders : t.files, " WHERE ", t.container_column,
                                   " = ? AND missing_since = ?"}));
        s->bind(1, std::string(container_id));
        s->bind(2, std::string(db::DELETE_PREFLAG_SENTINEL));
        std::set<std::string, std::less<>> ids;
        // A row without a service id has nothing a listing could match, so its NULL is passed
        // over.
        while (s->executeStep())
            if (auto v = db::RowReader(*s).opt_text()) ids.insert(std::move(*v));
        return ids;
    });
    if (!flagged) return flagged;
    // A failed read inside the batch's transaction may have rolled it back: the batch fails.
    auto tombstones = db::try_load_recent_delete_tombstones(conn, t.container_type, container_id, now);
    if (!tombstones) return tl::unexpected(tombstones.error());
    // The set merges both sources, and an id that is both pre-flagged and tombstoned appears once.
    for (auto& id : *tombstones) flagged->insert(id);
    return flagged;
}

// Maps a listed parent's service id to the local folder id, searching only the given container.
Result<std::string> resolve_parent(const Tables& t, DbConnection& conn, std::string_view container_id,
                                   std::string_view parent_id) {
    return t.share ? db::load_share_folder_id_by_server_id(conn, container_id, parent_id)
                   : db::load_workspace_folder_id_by_server_id(conn, container_id, parent_id);
}

// Adds a completed "download" entry of kind rename that carries both the new and the old name,
// tied to the node by its local id. The insert's result is dropped, so the caller gets no word of
// its outcome.
void record_remote_rename(const Tables& t, DbConnection& conn, std::string_view container_id, db::WallTime now,
                          const std::string& local_id, std::string_view kind, const std::string& new_name,
                          const std::string& old_name, std::int64_t size) {
    auto row = db::new_transfer_history_row("download", "completed", new_name, size, t.workspace_of(container_id),
                                            t.share_of(container_id), std::nullopt, "rename", old_name, now);
    (void)db::insert_transfer_history(db::with_transfer_history_node(std::move(row), local_id, kind), conn);
}

// Builds the history payload for a node that first appeared through a listing. `hash` stays
// optional, so an entry without one can be recorded too.
history::CreatedData remote_add(std::string name, std::string_view parent_id, std::optional<std::string> hash,
                                std::string modified) {
    history::CreatedData data;
    data.reason = history::CreatedReason::RemoteAdd;
    data.name = std::move(name);
    data.parent_id = std::string(parent_id);
    data.hash = std::move(hash);
    data.remote_modified = std::move(modified);
    return data;
}

// Selects rows by the batch's exact refreshed stamp, so it has to run after the batch has stamped
// its rows. Run earlier it would match none of them, and a stamp reused by another batch of the
// container would match that one's rows as well.
VoidResult mark_seen(const Tables& t, DbConnection& conn, bool folder, const ListedBatch& b) {
    return db::db_try([&] {
        auto s = conn.prepare(cat({"UPDATE ", folder ? t.folders : t.files, " SET seen_in_listing = ? WHERE ",
                                   t.container_column, " = ? AND refreshed = ?"}));
        s->bind(1, 1);
        s->bind(2, std::string(b.container_id));
        s->bind(3, std::string(b.refreshed));
        s->exec();
    });
}

}  // namespace persist_detail

using namespace persist_detail;

namespace {

// Its own transaction, or a savepoint of the walk's when it stores several listings at once.
template <class Body>
auto in_own_transaction(DbConnection& conn, Body&& body) {
    // The connection handed to the lambda is ignored because the bodies capture `conn` themselves;
    // both must be the same one, or the work would run outside the transaction. The body's result
    // is passed back to the caller.
    return db::run_immediate_or_savepoint(conn, [&](DbConnection&) { return body(); });
}

}  // namespace

// Gives the age of a stamp in whole seconds, negative when the stamp lies in the future, and none
// when it does not parse.
std::optional<std::int64_t> whole_seconds_since(std::string_view stamp, db::WallTime now) {
    const auto since = parse_rfc3339(stamp);
    if (!since) return std::nullopt;
    const auto at = UtcTime::from(now);
    std::int64_t seconds = (at.seconds - since->seconds).count();
    // Seconds and nanoseconds are subtracted apart, so their signs can differ. From 10:00:00.9 to
    // 10:00:02.1 the parts are 2 s and -0.8 s, which the step below turns into 1. The other way
    // round they are -2 s and +0.8 s, giving -1.
    const std::int64_t nanos = static_cast<std::int64_t>(at.nanos) - static_cast<std::int64_t>(since->nanos);
    // Truncated toward zero; the year-1 pre-flag is too far back to count in nanoseconds.
    if (seconds > 0 && nanos < 0) --seconds;
    else if (seconds < 0 && nanos > 0) ++seconds;
    return seconds;
}

// None stands for both an absent value and text that cannot be stored, so the caller handles a
// single empty case.
std::optional<std::string> compact_sorted_json(const std::optional<json::Json>& value) {
    if (!value) return std::nullopt;
    std::string text = json::compact_text(*value);
    // One invalid byte sequence drops the whole text; nothing is repaired or cut.
    if (!json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

Result<PersistedFiles> persist_workspace_files(DbConnection& conn, const ListedBatch& batch,
                                               std::span<const ListedFile> files) {
    // The body works on `conn` within the transaction, so a batch's rows and the bookkeeping
    // written with them are kept or undone together.
    return in_own_transaction(conn, [&] { return persist_files_body(kWorkspaceTables, conn, batch, files); });
}

Result<PersistedFolders> persist_workspace_folders(DbConnection& conn, const ListedBatch& batch,
                                                   std::span<const ListedFolder> folders) {
    return in_own_transaction(conn, [&] { return persist_folders_body(kWorkspaceTables, conn, batch, folders); });
}

Result<PersistedFiles> persist_share_files(DbConnection& conn, const ListedBatch& batch,
                                           std::span<const ListedFile> files) {
    return persist_files_body(kShareTables, conn, batch, files);
}

Result<PersistedFolders> persist_share_folders(DbConnection& conn, const ListedBatch& batch,
                                               std::span<const ListedFolder> folders) {
    return in_own_transaction(conn, [&] { return persist_folders_body(kShareTables, conn, batch, folders); });
}

// These wrappers fix the table set and the node kind. The bool must agree with the id passed: a
// folder id given to a file variant matches no file row and still returns true.
bool refresh_workspace_file(DbConnection& conn, std::string_view node_id, std::string_view refreshed) {
    return refresh_row(kWorkspaceTables, conn, false, node_id, refreshed);
}
bool refresh_workspace_folder(DbConnection& conn, std::string_view node_id, std::string_view refreshed) {
    return refresh_row(kWorkspaceTables, conn, true, node_id, refreshed);
}
bool refresh_share_file(DbConnection& conn, std::string_view node_id, std::string_view refreshed) {
    return refresh_row(kShareTables, conn, false, node_id, refreshed);
}
bool refresh_share_folder(DbConnection& conn, std::string_view node_id, std::string_view refreshed) {
    return refresh_row(kShareTables, conn, true, node_id, refreshed);
}

}  // namespace quilta::sync
