/*
 * Takes new local files and folders, and edits of known files, into the database and marks new
 * items as placeholders. A create finds its container from the parent's placeholder identity,
 * writes the row, the job and the history entry in one transaction under a fresh temp id, and then
 * converts the item with that id; a failed conversion withdraws the records. An edit is staged,
 * compared with what the service has or will have, and queued as a replace upload only when it
 * differs. New rows share one process-wide queue of writers.
 */
#include "local/creates.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/diverted_edits.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "local/tree.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/temp_id.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "platform/cloudfiles/core.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"
#include "stored/local_path.hpp"
#include "stored/shares.hpp"
#include "upload/insert.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::local {

namespace fs = std::filesystem;
using cloud_filter::PlaceholderIdentity;
using K = PlaceholderIdentity::Kind;

namespace {

const log::Logger logger("quilta_desktop_lib::local::watcher");

// The last component, when it is text.
std::optional<std::string> item_name(const fs::path& path) {
    // The name is empty for "/" and for a path that ends in a separator; both are refused in the
    // same way as bytes that are not UTF-8.
    auto name = path.filename().string();
    if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// The file's name and size, read at its own path.
Handled<std::pair<std::string, std::uintmax_t>> read_file_item(const fs::path& path) {
    auto name = item_name(path);
    if (!name) return tl::unexpected(fmt::format("non-utf8 file name: {}", path.string()));
    std::error_code ec;
    const auto size = fs::file_size(own_path(path), ec);
    if (ec) return tl::unexpected(fmt::format("stat({}): {}", path.string(), ec.message()));
    return std::pair{std::move(*name), size};
}

// SQL cannot bind table or column names, so statements splice in these literals, while ids and
// names from outside go in as bound values.
const char* files_table(ContainerKind k) { return k == ContainerKind::Workspace ? "workspace_files" : "share_files"; }
const char* folders_table(ContainerKind k) {
    return k == ContainerKind::Workspace ? "workspace_folders" : "share_folders";
}
const char* key_column(ContainerKind k) { return k == ContainerKind::Workspace ? "workspace_id" : "share_id"; }

// Every upload job of the new file `temp_id` (its staged copy is "{temp id}.tmp"), whatever its state.
VoidResult drop_upload_jobs_of(db::DbConnection& c, std::string_view temp_id) {
    auto dropped = db::exec_changes(c, std::string("DELETE FROM upload_jobs WHERE ") + db::kUploadStagedNameExpr + " = ?",
                                    {std::string(temp_id) + ".tmp"});
    // Finding no job to delete counts as success; only a failed statement is an error.
    if (!dropped) return tl::unexpected(dropped.error());
    return {};
}

std::string container_of(const CreateTarget& t) { return std::string(container_kind_text(t.kind)); }

// One caller's place in the queue. It lives on that caller's stack and points at the caller's
// body, which holds because run_item_transaction does not return before the result is set.
struct ItemWrite {
    const std::function<VoidResult(db::DbConnection&)>* body;
    // Empty until the body's fate is settled. A body that ran well stays without a result until
    // its transaction commits, which is how run_turn tells the written ones from the failed ones.
    std::optional<VoidResult> result;
};

// The queue and the turn flag are both guarded by the mutex. `running` is true while one thread
// works through a batch with the mutex released, and it keeps a second thread from starting a
// batch beside it.
struct ItemWriters {
    std::mutex mutex;
    std::condition_variable turn_over;
    std::deque<ItemWrite*> queued;
    bool running = false;
};
// One instance for the whole process, whatever connection each caller brings, so bodies of
// different threads can end up in one transaction.
ItemWriters& item_writers() {
    static ItemWriters writers;
    return writers;
}

// One body under its savepoint; false when the engine dropped the whole transaction meanwhile.
bool run_under_savepoint(db::DbConnection& conn, ItemWrite& w) {
    if (auto saved = conn.exec("SAVEPOINT new_item"); !saved) {
        // Without a savepoint this body could not be undone alone, so it fails without being run.
        // The batch goes on if the transaction is still open.
        w.result = tl::unexpected(db::format_begin_transaction_error(saved.error()));
        return conn.in_transaction();
    }
    // An exception becomes an ordinary failure here, so the savepoint is still rolled back and the
    // other callers in the batch still get their results.
    VoidResult r = [&]() -> VoidResult {
        try {
            return (*w.body)(conn);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }();
    // A failed release turns the body's success into a failure, which then takes the rollback
    // below like any other.
    if (r && conn.in_transaction()) {
        if (auto released = conn.exec("RELEASE new_item"); !released)
            r = tl::unexpected(db::format_commit_transaction_error(released.error()));
    }
    // A savepoint that does not roll back would commit half of this body: all goes instead.
    if (!r && conn.in_transaction() && (!conn.exec("ROLLBACK TO new_item") || !conn.exec("RELEASE new_item")))
        (void)conn.exec("ROLLBACK");
    // With the transaction gone, even a body that reported success has lost its writes and must
    // fail; one that failed by itself keeps its own, more telling error.
    if (!conn.in_transaction()) {
        w.result = r ? VoidResult(fail("the transaction was rolled back")) : std::move(r);
        return false;
    }
    // Success is left unrecorded on purpose: until the COMMIT in run_turn the writes can still be
    // lost.
    if (!r) w.result = std::move(r);
    return true;
}

// Runs the queued bodies, in order, in as few transactions as they allow. A body after which
// the engine had dropped the transaction fails; the ones before it lost their writes with it
// and run again in the next transaction.
void run_turn(db::DbConnection& conn, std::deque<ItemWrite*> batch) {
    // Each pass that loses its transaction settles the body that lost it, so the batch shrinks and
    // the loop ends. With A, B and C queued and the transaction lost in B, B fails, the batch
    // becomes A, C, and both run in a second transaction.
    while (!batch.empty()) {
        // IMMEDIATE takes SQLite's write lock at the start, so a busy database is met before a
        // body has run rather than in the middle of one. When it fails, everyone left in the batch
        // gets the same error.
        if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
            for (auto* w : batch) w->result = tl::unexpected(db::format_begin_transaction_error(begun.error()));
            return;
        }
        std::vector<ItemWrite*> written;
        bool lost = false;
        while (!batch.empty() && !lost) {
            auto* w = batch.front();
            batch.pop_front();
            lost = !run_under_savepoint(conn, *w);
            if (!w->result) written.push_back(w);
        }
        if (lost) {
            // The undone bodies go back in front of those not yet run, which keeps the order in
            // which they were queued.
            batch.insert(batch.begin(), written.begin(), written.end());
            continue;
        }
        // The inner loop only gets here with the batch empty, so giving the written bodies their
        // error leaves no caller without a result.
        if (auto committed = conn.exec("COMMIT"); !committed) {
            (void)conn.exec("ROLLBACK");
            for (auto* w : written) w->result = tl::unexpected(db::format_commit_transaction_error(committed.error()));
            return;
        }
        for (auto* w : written) w->result = VoidResult{};
    }
}

}  // namespace

// Callers queue up and one of them runs the whole batch on its own connection. A body may
// therefore run on another thread, with another caller's connection, and more than once, so it
// must use only the connection it is handed and must bear repetition. It must not call this
// function itself: the nested call would wait for a turn that cannot end.
VoidResult run_item_transaction(db::DbConnection& conn, const std::function<VoidResult(db::DbConnection&)>& body) {
    auto& writers = item_writers();
    ItemWrite mine{&body, std::nullopt};
    std::unique_lock lock(writers.mutex);
    writers.queued.push_back(&mine);
    // The wait ends in one of two ways: another thread has run this body and left its result, or
    // nobody is running and this thread takes the turn.
    writers.turn_over.wait(lock, [&] { return mine.result || !writers.running; });
    if (mine.result) return std::move(*mine.result);
    // This writer's turn: it runs every body queued so far, its own among them.
    writers.running = true;
    // Emptying the queue under the lock fixes the batch. Bodies that arrive while it runs, now
    // that the lock is let go, collect for the next turn.
    auto batch = std::exchange(writers.queued, {});
    lock.unlock();
    run_turn(conn, std::move(batch));
    lock.lock();
    writers.running = false;
    // Everyone has to wake: the callers whose bodies were in the batch pick up their results, and
    // one of the later arrivals takes the next turn.
    writers.turn_over.notify_all();
    return std::move(*mine.result);
}

// Counts the bodies waiting for the next turn. A batch already being run has left the queue and is
// not included.
std::size_t item_writers_waiting() {
    auto& writers = item_writers();
    std::lock_guard lock(writers.mutex);
    return writers.queued.size();
}

std::string_view container_kind_text(ContainerKind kind) {
    return kind == ContainerKind::Workspace ? "workspace" : "share";
}

std::string new_temp_id() { return "temp_" + base::random_uuid_v4(); }

std::string create_timestamp(db::WallTime t) { return db::rfc3339(t); }

// The file name ties a staged copy to its item: drop_upload_jobs_of finds the jobs of a temp id by
// this same "{temp id}.tmp", so the two must change together.
fs::path staged_upload_path(std::string_view temp_id) {
    return base::resolve_local_data_path("uploads") / (std::string(temp_id) + ".tmp");
}

std::string mime_type_for_file_name(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
        {"js", "application/javascript"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"txt", "text/plain"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"xml", "application/xml"},
        {"json", "application/json"},
    };
    // A leading dot alone makes no extension, so ".json" and "notes." both get the fallback type.
    // Only the last part counts: "Photo.JPG" gives image/jpeg, while "a.tar.gz" looks up "gz" and
    // falls back.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "application/octet-stream";
    const auto ext = base::lower_ascii(name.substr(dot + 1));
    for (const auto& [e, type] : kTable)
        if (e == ext) return std::string(type);
    return "application/octet-stream";
}

// Decides from the parent folder alone where a new item belongs. The answer is a target, a parent
// that is not ready yet, or a refusal; an error is kept for a failed probe or a failed row lookup.
Handled<CreateParent> check_create_parent(db::DbConnection& conn, const fs::path& path) {
    const auto parent = path.parent_path();
    // A bare name has no parent, and the root is its own parent; neither can lie in a container.
    if (parent.empty() || parent == path) return CreateParent{CreateParent::Refused{}};
    auto probed = cloud_filter::probe_placeholder_identity(parent);
    if (!probed)
        return tl::unexpected(fmt::format("placeholder_identity({}): {}", parent.string(), probed.error().text()));
    if (!*probed) {
        // A real directory without an identity may yet be converted, so the item is worth another
        // try. If the directory is missing, or cannot be examined, there is nothing to wait for.
        std::error_code ec;
        if (fs::is_directory(own_path(parent), ec)) {
            logger.debug("watcher: parent not yet a placeholder — deferring create for retry",
                         {{"path", path.string()}, {"parent", parent.string()}});
            return CreateParent{CreateParent::ParentPending{}};
        }
        logger.debug("watcher: parent missing and not a placeholder — dropping create",
                     {{"path", path.string()}, {"parent", parent.string()}});
        return CreateParent{CreateParent::Refused{}};
    }
    const auto& id = **probed;
    switch (id.kind) {
        // At the top of a container one parent field is "root" and the other is the container's
        // own id. Inside a folder both hold the folder id from the loaded row, which also supplies
        // the container the folder is in.
        case K::Workspace: return CreateParent{CreateTarget{ContainerKind::Workspace, id.id, "root", id.id}};
        case K::WorkspaceFolder: {
            auto row = db::load_workspace_folder_by_folder_id(conn, id.id);
            if (!row)
                return tl::unexpected(fmt::format("WorkspaceFolder::from_external_id({}): {}", id.id, row.error().message));
            return CreateParent{CreateTarget{ContainerKind::Workspace, row->workspace_id, row->folder_id, row->folder_id}};
        }
        case K::Share: {
            auto internal = stored::is_workspace_internal_share(conn, id.id);
            if (internal && *internal) {
                logger.error("watcher: internal share identity on a parent placeholder; refusing the create",
                             {{"path", path.string()}, {"share_id", id.id}});
                return CreateParent{CreateParent::Refused{}};
            }
            return CreateParent{CreateTarget{ContainerKind::Share, id.id, "root", id.id}};
        }
        case K::ShareFolder: {
            auto row = db::load_share_folder_by_folder_id(conn, id.id);
            if (!row)
                return tl::unexpected(fmt::format("ShareFolder::from_external_id({}): {}", id.id, row.error().message));
            return CreateParent{CreateTarget{ContainerKind::Share, row->share_id, row->folder_id, row->folder_id}};
        }
        default:
            logger.info("watcher: parent is not a valid create container, skipping",
                        {{"path", path.string()}, {"parent_kind", cloud_filter::log_placeholder_identity(id)}});
            return CreateParent{CreateParent::Refused{}};
    }
}

// Gives the path of the copy, which from then on belongs to the caller: either an upload job
// records it, or the caller has to remove it.
Handled<fs::path> stage_upload_content(const fs::path& source, std::string_view temp_id) {
    auto staged = staged_upload_path(temp_id);
    if (auto made = base::make_private_folder(staged.parent_path()); !made)
        return tl::unexpected(fmt::format("create_dir_all({}): {}", staged.parent_path().string(), made.error().message));
    // The copy is the program's, not the file's: it is the user's alone whatever mode the file has.
    if (auto copied = base::copy_to_private_file(own_path(source), staged); !copied)
        return tl::unexpected(fmt::format("copy({}): {}", source.string(), copied.error().message));
    return staged;
}

// Writes the file's row, its upload job and its history entry so that they stand or fall together.
// `replaces` names an earlier row of the same file to drop first, or is empty.
Handled<void> insert_file_row(db::DbConnection& conn, const CreateTarget& t, const db::WorkspaceFile& row,
                              const fs::path& staged, std::string_view replaces) {
    const bool ws = t.kind == ContainerKind::Workspace;
    // Capturing by reference holds even when another thread runs the body, since this function
    // waits below until the result is in.
    auto body = [&](db::DbConnection& c) -> VoidResult {
        if (!replaces.empty()) {
            // The file's earlier row, which the service never got and nothing would send: it
            // goes with the jobs a delete that was not this file's failed.
            if (auto jobs = drop_upload_jobs_of(c, replaces); !jobs) return jobs;
            // The NULL test keeps a row that has been given a service id in the meantime; only one
            // that is still purely local is deleted.
            auto dropped = db::exec_changes(
                c, fmt::format("DELETE FROM {} WHERE file_id = ? AND server_file_id IS NULL", files_table(t.kind)), {replaces});
            if (!dropped) return tl::unexpected(dropped.error());
        }
        // The two statements differ only in the table and in the second column, so one list of 18
        // bindings serves both. A column added to one must be added to the other at the same
        // position.
        auto inserted = db::exec_bound(
            c,
            ws ? "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, "
                 "modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, node_type, "
                 "change_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
               : "INSERT INTO share_files (file_id, share_id, refreshed, name, parent, version, created, modified, "
                 "size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, node_type, change_seq) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            [&](SQLite::Statement& s) {
                s.bind(1, row.file_id);
                s.bind(2, t.container_id);
                // The row type is the workspace one for shares as well, so the container id is
                // taken from the target and not from a field of the row.
                s.bind(3, row.refreshed);
                s.bind(4, row.name);
                s.bind(5, row.parent);
                s.bind(6, row.version);
                s.bind(7, row.created);
                s.bind(8, row.modified);
                s.bind(9, static_cast<std::int64_t>(row.size));
                s.bind(10, row.hash);
                s.bind(11, row.hash_algo);
                s.bind(12, row.mimetype);
                s.bind(13, row.mimecategory);
                s.bind(14, 0);
                s.bind(15, 0);
                s.bind(16, 0);
                s.bind(17, row.node_type);
                s.bind(18, static_cast<std::int64_t>(row.change_seq));
            });
        if (!inserted) return tl::unexpected(inserted.error());
        // The job takes the target's parent_id while the row was built with row_parent. The two
        // differ at the top of a container, so they cannot be swapped.
        upload::UploadTarget target;
        if (ws) target.value = upload::UploadTarget::AddToWorkspace{t.container_id, t.parent_id};
        else target.value = upload::UploadTarget::AddToShare{t.container_id, t.parent_id};
        auto job = upload::insert_upload_job(c, row.name, staged.string(), target, std::nullopt);
        if (!job) return tl::unexpected(job.error());
        history::CreatedData created;
        created.reason = history::CreatedReason::Upload;
        created.name = row.name;
        created.parent_id = t.parent_id;
        // The hash is empty when hashing the staged copy failed; the history entry then carries
        // none instead of an empty text.
        if (!row.hash.empty()) created.hash = row.hash;
        created.local_modified = row.modified;
        history::record_file_history(
            c, mutations::build_file_history_target(container_of(t), t.container_id, "file", row.file_id),
            history::Origin::Local, history::ChangeData{created});
        return {};
    };
    auto done = run_item_transaction(conn, body);
    if (!done)
        return tl::unexpected(fmt::format("{}: {}", ws ? "insert_workspace_file_row" : "insert_share_file_row",
                                          done.error().message));
    return {};
}

// The folder counterpart of insert_file_row: there are no bytes to stage, so a queued "mkdir"
// mutation takes the place of the upload job, and row, mutation and history again share one
// transaction.
Handled<void> insert_folder_row(db::DbConnection& conn, const CreateTarget& t, std::string_view name,
                                std::string_view temp_id, std::string_view now) {
    const bool ws = t.kind == ContainerKind::Workspace;
    auto body = [&](db::DbConnection& c) -> VoidResult {
        // `now` is bound three times, for refreshed, created and modified, and the version starts
        // at '0' as it does for files.
        auto inserted = db::exec_changes(
            c,
            fmt::format("INSERT INTO {} (folder_id, {}, refreshed, name, parent, version, created, modified, "
                        "restricted, dmca, locked, change_seq) VALUES (?, ?, ?, ?, ?, '0', ?, ?, 0, 0, 0, 0)",
                        folders_table(t.kind), key_column(t.kind)),
            {temp_id, t.container_id, now, name, t.row_parent, now, now});
        if (!inserted) return tl::unexpected(inserted.error());
        mutations::MutationPayload payload;
        payload.value = mutations::MutationPayload::Mkdir{t.parent_id, std::string(name), std::string(temp_id)};
        auto job = mutations::enqueue_mutation(c, "mkdir", container_of(t), t.container_id, "folder", temp_id, payload);
        if (!job) return tl::unexpected(job.error());
        history::CreatedData created;
        created.reason = history::CreatedReason::Mkdir;
        created.name = std::string(name);
        created.parent_id = t.parent_id;
        history::record_file_history(
            c, mutations::build_file_history_target(container_of(t), t.container_id, "folder", temp_id),
            history::Origin::Local, history::ChangeData{created});
        return {};
    };
    auto done = run_item_transaction(conn, body);
    if (!done)
        return tl::unexpected(fmt::format("{}: {}", ws ? "insert_workspace_folder_row" : "insert_share_folder_row",
                                          done.error().message));
    return {};
}

namespace {

// The checked-out connection and where a new item goes; none with the outcome when it goes
// nowhere now.
struct Placement {
    // Handed on with the target so that the caller writes through the connection the parent was
    // looked up on, and can release it before converting the item.
    std::optional<db::DbConnection> conn;
    std::optional<CreateTarget> target;
    CreateOutcome outcome = CreateOutcome::Done;
};

Handled<Placement> place_new_item(const cloud_filter::ProviderApp& app, const fs::path& path) {
    Placement out;
    out.conn = app.state ? app.state->get_db_connection() : std::nullopt;
    if (!out.conn) return tl::unexpected(std::string("DB pool unavailable"));
    auto parent = check_create_parent(*out.conn, path);
    if (!parent) return tl::unexpected(parent.error());
    // A refusal sets neither field and so keeps the default Done, which asks for no further try;
    // only a pending parent is deferred.
    if (std::holds_alternative<CreateParent::ParentPending>(parent->value)) out.outcome = CreateOutcome::Deferred;
    else if (const auto* t = std::get_if<CreateTarget>(&parent->value)) out.target = *t;
    return out;
}

}  // namespace

// Stages the file first and hashes the staged copy, not the original, so the recorded hash
// describes the bytes the job will send even if the user goes on writing. Returns the temp id,
// which the caller needs for the placeholder or for a withdrawal.
Handled<std::string> record_new_file(db::DbConnection& conn, const CreateTarget& target, const fs::path& path,
                                     const std::string& name, std::uintmax_t size, std::string_view replaces) {
    const auto temp_id = new_temp_id();
    const auto now = create_timestamp(db::wall_now());
    auto staged = stage_upload_content(path, temp_id);
    if (!staged) return tl::unexpected(fmt::format("stage_upload_content({}): {}", path.string(), staged.error()));
    db::WorkspaceFile row;
    row.file_id = temp_id;
    row.workspace_id = target.container_id;
    row.refreshed = row.created = row.modified = now;
    row.name = name;
    row.parent = target.row_parent;
    row.version = "0";
    row.size = static_cast<std::int64_t>(size);
    // A missing hash does not stop the upload. Its cost comes later: modify_known_file then has no
    // recorded hash to compare an edit with.
    if (auto hashed = state::hash_local_file(*staged, "sha384")) {
        row.hash = *hashed;
        row.hash_algo = "sha384";
    } else {
        logger.warn("watcher: file hash failed, proceeding without", {{"error", hashed.error()}});
    }
    row.mimetype = mime_type_for_file_name(name);
    // The part before the slash: "image/png" gives "image".
    row.mimecategory = row.mimetype.substr(0, row.mimetype.find('/'));
    // The transaction left no job behind that names the copy, so it would stay on disk unused if
    // it were not removed here.
    if (auto inserted = insert_file_row(conn, target, row, *staged, replaces); !inserted) {
        std::error_code ec;
        fs::remove(*staged, ec);
        return tl::unexpected(inserted.error());
    }
    return temp_id;
}

namespace {

// The new item's row goes; one the service has meanwhile (created or placed since the row was
// read) is deleted there again.
VoidResult drop_new_row(db::DbConnection& c, const CreateTarget& target, bool folder, const std::string& temp_id) {
    const char* table = folder ? folders_table(target.kind) : files_table(target.kind);
    const char* id_column = folder ? "folder_id" : "file_id";
    auto server = db::lookup_row(c, fmt::format("SELECT {} FROM {} WHERE {} = ?", folder ? "server_folder_id" : "server_file_id",
                                                table, id_column),
                                 {temp_id}, [](SQLite::Statement& s) { return db::RowReader(s).opt_text(); });
    if (!server) return tl::unexpected(server.error());
    // Three things are checked in turn: that the row exists, that its service id is not NULL, and
    // that the id is not empty. Only then is there something at the service to delete, and the
    // delete is queued in the same transaction that removes the row.
    if (*server && **server && !(**server)->empty())
        if (auto queued = mutations::enqueue_delete_mutation(c, container_of(target), target.container_id,
                                                             folder ? "folder" : "file", ***server);
            !queued)
            return queued;
    auto removed = db::exec_changes(c, fmt::format("DELETE FROM {} WHERE {} = ?", table, id_column), {temp_id});
    if (!removed) return tl::unexpected(removed.error());
    return {};
}

void withdrawn(const fs::path& path, const std::string& temp_id, const VoidResult& done, const char* what) {
    if (done)
        logger.info(fmt::format("watcher: new {} gone before it became a placeholder; what was recorded for it is withdrawn", what),
                    {{"path", path.string()}, {"temp_id", temp_id}});
    else
        logger.warn(fmt::format("watcher: new {} gone before it became a placeholder, and its records could not be withdrawn", what),
                    {{"path", path.string()}, {"temp_id", temp_id}, {"error", done.error().message}});
}

// After a failed conversion: a plain item still standing at the path is for another try.
CreateOutcome outcome_after_withdrawal(const fs::path& path) {
    // A failed probe, an item that is a placeholder by now and an item that is gone all end as
    // Done. Reading the link's own status means that a symbolic link with a missing target still
    // counts as standing.
    auto placeholder = is_path_placeholder(path);
    std::error_code ec;
    const bool plain = placeholder && !*placeholder && fs::exists(fs::symlink_status(own_path(path), ec));
    return plain ? CreateOutcome::Deferred : CreateOutcome::Done;
}

}  // namespace

void withdraw_new_file(db::DbConnection& conn, const CreateTarget& target, const std::string& temp_id,
                       const fs::path& path) {
    // Under the lock the finaliser resolves a placed file's row under: either the upload stops
    // here, or the service's copy is deleted again.
    auto held = cloud_filter::lock_upload_delete_mutex();
    std::vector<fs::path> staged;
    auto done = db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        staged = upload::cancel_temp_file_upload(c, temp_id);
        if (auto jobs = drop_upload_jobs_of(c, temp_id); !jobs) return jobs;
        return drop_new_row(c, target, false, temp_id);
    });
    // The copies go only after the commit. Had they been removed earlier, a rollback would bring
    // back jobs whose files no longer exist.
    if (done) {
        mutations::remove_staged_copies(staged);
        upload::mark_pending_upload_delete(temp_id);
    }
    withdrawn(path, temp_id, done, "file");
}

void withdraw_new_folder(db::DbConnection& conn, const CreateTarget& target, const std::string& temp_id,
                         const fs::path& path) {
    std::vector<fs::path> staged;
    auto done = db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        staged = mutations::cancel_pending_mkdir_for_deleted_folder(c, temp_id);
        // The cancelling call returns only paths, so a transaction dropped by the engine has to be
        // noticed here. Going on would make each statement of drop_new_row commit by itself.
        if (!c.in_transaction()) return fail("the transaction was rolled back");
        return drop_new_row(c, target, true, temp_id);
    });
    if (done) mutations::remove_staged_copies(staged);
    withdrawn(path, temp_id, done, "folder");
}

// Records first, converts second: the placeholder carries the temp id, so the row must exist by
// the time the identity can be seen. A file that goes nowhere returns here before anything is
// staged or written.
Handled<CreateOutcome> on_create_file(const cloud_filter::ProviderApp& app, const fs::path& path) {
    auto item = read_file_item(path);
    if (!item) return tl::unexpected(item.error());
    const auto& [name, size] = *item;
    auto placed = place_new_item(app, path);
    if (!placed) return tl::unexpected(placed.error());
    if (!placed->target) return placed->outcome;
    auto& conn = placed->conn;
    const auto target = *placed->target;
    const bool ws = target.kind == ContainerKind::Workspace;

    // Always a new id: a row of the same name may be an item removed a moment ago whose delete is
    // still to be handled, and that delete must find its own item, not this one.
    auto recorded = record_new_file(*conn, target, path, name, size);
    if (!recorded) return tl::unexpected(recorded.error());
    const std::string temp_id = *recorded;
    // The connection goes back before the file system work, so it is not tied up during the
    // conversion; the failure path asks for another one.
    conn->release();
    const auto identity = ws ? PlaceholderIdentity::workspace_file(temp_id) : PlaceholderIdentity::share_file(temp_id);
    if (auto converted = cloud_filter::convert_file_to_placeholder(path, identity); !converted) {
        logger.warn("watcher: convert_file_to_placeholder failed (DB row + upload job already inserted)",
                    {{"path", path.string()}, {"error", converted.error().text()}});
        // Removed or moved away since it was read: nothing of it may reach the service from here.
        // Moved, it is taken in again where it now stands.
        if (auto c = app.state->get_db_connection()) withdraw_new_file(*c, target, temp_id, path);
        return outcome_after_withdrawal(path);
    }
    // The job has been in the database since the commit and may already have been picked up. That
    // is why the withdrawal above also handles a row that has a service id by then.
    app.state->wake_upload_processor();
    logger.info("watcher: enqueued upload for new local file",
                {{"path", path.string()},
                 {"temp_id", temp_id},
                 {"size", static_cast<std::uint64_t>(size)},
                 {"container_kind", container_of(target)},
                 {"container_id", target.container_id}});
    return CreateOutcome::Done;
}

// Runs the same course as on_create_file, with one more step: when the conversion fails because
// the folder is no longer at its path, the rows are asked where it is now.
Handled<CreateOutcome> on_create_directory(const cloud_filter::ProviderApp& app, const fs::path& path) {
    auto name = item_name(path);
    if (!name) return tl::unexpected(fmt::format("non-utf8 dir name: {}", path.string()));
    auto temp_id = new_temp_id();
    const auto now = create_timestamp(db::wall_now());
    auto placed = place_new_item(app, path);
    if (!placed) return tl::unexpected(placed.error());
    if (!placed->target) return placed->outcome;
    auto& conn = placed->conn;
    const auto target = *placed->target;
    const bool ws = target.kind == ContainerKind::Workspace;
    if (auto inserted = insert_folder_row(*conn, target, *name, temp_id, now); !inserted)
        return tl::unexpected(inserted.error());
    conn->release();
    const auto identity = ws ? PlaceholderIdentity::workspace_folder(temp_id) : PlaceholderIdentity::share_folder(temp_id);
    auto converted = convert_dir_to_placeholder(path, identity, false);
    if (!converted) {
        // Moved with its parent meanwhile (`mkdir -p A/B && mv A C`): the row went along with
        // the parent's, so the folder is marked where the rows now put it. Left unmarked, its
        // later removal would reach no one and the service would keep it.
        std::error_code ec;
        // Only a vanished path is looked up again. If the folder still stands there, the
        // conversion failed for another reason and the records are withdrawn below.
        if (auto c = app.state->get_db_connection(); c && !fs::exists(own_path(path), ec)) {
            auto now_at = stored::resolve_node_local_path(*c, identity);
            c->release();
            if (now_at && *now_at != path && (converted = convert_dir_to_placeholder(*now_at, identity, false)))
                logger.info("watcher: new folder moved with its parent before it was marked; marked at its new path",
                            {{"path", path.string()}, {"now_at", now_at->string()}});
        }
    }
    // Reached with the first error, or with the second one if the folder was found elsewhere and
    // could not be marked there either. A success at the new path skips this and is reported like
    // a normal create.
    if (!converted) {
        logger.warn("watcher: convert_dir_to_placeholder failed (DB row already inserted)",
                    {{"path", path.string()}, {"error", converted.error().text()}});
        if (auto c = app.state->get_db_connection()) withdraw_new_folder(*c, target, temp_id, path);
        return outcome_after_withdrawal(path);
    }
    logger.info("watcher: enqueued mkdir for new local folder", {{"path", path.string()},
                                                                 {"temp_id", temp_id},
                                                                 {"container_kind", container_of(target)},
                                                                 {"container_id", target.container_id}});
    return CreateOutcome::Done;
}

namespace {

// A placeholder the layer would have to fetch for (dehydrated, or a fetch still filling it):
// its bytes on disk are no change of the user's.
bool content_pending(const fs::path& path) {
    auto resolved = cf::Layer::current()->resolve(path);
    // A path the layer cannot resolve counts as fully on disk, so the edit is still looked at
    // rather than dropped.
    if (!resolved) return false;
    return resolved->first->read_would_wait(resolved->second);
}

// What the service holds once the uploads queued for the file are placed: the bytes of the latest
// upload of the file still to run, else the recorded hash. A second event of one write then
// queues no second upload, and an edit changed back while the first is on its way is not taken
// for the service's content. An upload that failed or went is not: it will not place its bytes.
struct ContentAtService {
    std::string hash;                           // in the row's algorithm; empty when unknown
    std::optional<fs::path> latest_staged_copy;  // the latest upload's bytes, when its stamp is unknown
};
// Gives a hash, or a staged copy to compare with, or neither. With neither the caller finds no
// match and uploads. The upload is looked up by the JSON of the target, so this must be the same
// target the replace job is queued with.
template <class Row>
ContentAtService content_at_service(db::DbConnection& conn, const Row& row, const upload::UploadTarget& target) {
    auto latest = db::load_latest_live_upload(conn, upload::serialize_upload_target_json(target));
    if (!latest) {
        // Unknown: an upload too many is safe, a skipped one is not.
        logger.debug("watcher: upload lookup failed; queueing the replace upload",
                     {{"local_id", row.file_id}, {"error", latest.error().message}});
        return {};
    }
    // Nothing is on its way, so the row's own hash stands for the service's content; it may be
    // empty.
    if (!*latest) return {row.hash, std::nullopt};
    if (!(*latest)->pending_hash.empty()) return {(*latest)->pending_hash, std::nullopt};
    return {std::string(), fs::path((*latest)->temp_file_path)};
}

// Whether the staged bytes are an edit of the file that already went up as a conflicted copy.
template <class Row>
bool went_up_as_copy(db::DbConnection& conn, const Row& row, const upload::UploadTarget& target, const fs::path& staged) {
    // Each failure in here answers false, which leads to another upload rather than to an edit
    // that is silently left out.
    if (!row.server_file_id) return false;
    const bool share = target.get<upload::UploadTarget::ReplaceInShare>() != nullptr;
    auto saved = db::load_diverted_edits(conn, share ? "share" : "workspace", *row.server_file_id);
    if (!saved || saved->empty()) return false;
    // Always sha384, whatever algorithm the row names, because that is the digest kept with the
    // diverted edits. The comparison expects those stored digests in lower case.
    auto digest = state::hash_local_file(staged, "sha384");
    if (!digest) return false;
    const auto lower = base::lower_ascii(*digest);
    return std::any_of(saved->begin(), saved->end(), [&](const db::DivertedEdit& e) { return e.sha384 == lower; });
}

// Whether two files hold the same bytes; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
    auto x = state::hash_local_file(a, "sha384");
    auto y = state::hash_local_file(b, "sha384");
    return x && y && *x == *y;
}

// Decides whether an edit of a known file needs a replace upload. The template serves workspace
// and share rows, which both have the id, service id and hash fields used here; the target tells
// the two apart.
template <class Row>
Handled<void> modify_known_file(const cloud_filter::ProviderApp& app, db::DbConnection& conn, const fs::path& path,
                                const std::string& name, std::uint64_t size, const Row& row,
                                upload::UploadTarget target) {
    // A replace has to name the service's file. The callers fill in an empty id when there is
    // none, and returning here keeps such a target from reaching a job.
    if (!row.server_file_id) {
        logger.debug("watcher: modify while original upload still pending; skipping",
                     {{"path", path.string()}, {"local_id", row.file_id}});
        return {};
    }
    // The copy is made before the comparison, so the bytes compared are the very bytes that would
    // be sent. Each return below has to remove it unless a job has taken it over.
    auto staged = stage_upload_content(path, new_temp_id());
    if (!staged) return tl::unexpected(fmt::format("stage_upload_content({}): {}", path.string(), staged.error()));
    std::error_code ec;
    std::optional<upload::PendingContent> pending;
    std::optional<std::string> hashed;
    // Hashed with the row's own algorithm, since digests of two algorithms never compare equal.
    // Without a digest the edit is taken as changed, unless a staged copy can be compared.
    if (!row.hash.empty() && !row.hash_algo.empty()) {
        if (auto h = state::hash_local_file(*staged, row.hash_algo)) hashed = base::lower_ascii(*h);
        else
            logger.debug("watcher: dedup hash failed; proceeding with replace upload",
                         {{"path", path.string()}, {"hash_algo", row.hash_algo}, {"error", h.error()}});
    }
    const auto held = content_at_service(conn, row, target);
    // Say the row has hash A and the user saves B: nothing is queued, A differs from B, and an
    // upload stamped B is added. A second event for B now meets B and is skipped. If the user
    // restores A while that upload is live, A differs from B and is uploaded, although the row
    // still says A.
    const bool same = held.latest_staged_copy ? same_bytes(*staged, *held.latest_staged_copy)
                                              : hashed && !held.hash.empty() && *hashed == base::lower_ascii(held.hash);
    // Asked only when the first comparison found a difference, as it reads the diverted edits and
    // may hash the copy a second time.
    if (!same && went_up_as_copy(conn, row, target, *staged)) {
        // A later event of an edit that met a cloud edit: its bytes are at the service as the
        // conflicted copy, and the file's refresh gives it the service's version.
        fs::remove(*staged, ec);
        logger.debug("watcher: modify content went up as a conflicted copy; skipping replace upload",
                     {{"path", path.string()}, {"local_id", row.file_id}});
        return {};
    }
    if (same) {
        fs::remove(*staged, ec);
        logger.debug("watcher: modify content matches recorded hash; skipping replace upload",
                     {{"path", path.string()}, {"local_id", row.file_id}, {"hash_algo", row.hash_algo}});
        return {};
    }
    // The stamp lets the next event compare hashes through content_at_service. A job without one
    // is compared by reading its staged copy instead.
    if (hashed) pending = upload::PendingContent{*hashed, static_cast<std::int64_t>(size), row.hash_algo};
    auto job = upload::insert_upload_job(conn, name, staged->string(), target, pending);
    if (!job) {
        fs::remove(*staged, ec);
        return tl::unexpected(fmt::format("insert_upload_job: {}", job.error().message));
    }
    // The call succeeded but queued no job, so nothing refers to the new copy; it is removed and
    // the edit ends without an error.
    if (!*job) {
        fs::remove(*staged, ec);
        return {};
    }
    logger.info("watcher: enqueued replace-upload for modified placeholder", {{"path", path.string()},
                                                                              {"local_id", row.file_id},
                                                                              {"server_file_id", *row.server_file_id},
                                                                              {"size", static_cast<std::uint64_t>(size)}});
    conn.release();
    app.state->wake_upload_processor();
    return {};
}

}  // namespace

// Narrows an event down to a fully local placeholder of a file, then loads the row by the id in
// its identity and hands over to modify_known_file. Events that do not qualify succeed without
// doing anything; errors are kept for failed reads, probes and lookups.
Handled<void> on_modify_file(const cloud_filter::ProviderApp& app, const fs::path& path) {
    auto item = read_file_item(path);
    if (!item) return tl::unexpected(item.error());
    const auto& [name, size] = *item;
    auto probed = cloud_filter::probe_placeholder_identity(path);
    if (!probed) return tl::unexpected(fmt::format("placeholder_identity({}): {}", path.string(), probed.error().text()));
    // A plain file has no identity, and so no id by which its row could be found.
    if (!*probed) {
        logger.debug("watcher: modify on non-placeholder; skipping", {{"path", path.string()}});
        return {};
    }
    // Has to come before the staging in modify_known_file, which reads the whole file and would
    // make the layer fetch the missing content.
    if (content_pending(path)) {
        logger.debug("watcher: modify on a placeholder not fully on disk; skipping", {{"path", path.string()}});
        return {};
    }
    auto conn = app.state ? app.state->get_db_connection() : std::nullopt;
    if (!conn) return tl::unexpected(std::string("DB pool unavailable"));
    const auto& id = **probed;
    if (id.kind == K::WorkspaceFile) {
        auto row = db::load_workspace_file_by_file_id(*conn, id.id);
        if (!row) return tl::unexpected(fmt::format("WorkspaceFile::from_external_id({}): {}", id.id, row.error().message));
        upload::UploadTarget target;
        // The empty id only fills the field; modify_known_file checks the row's service id before
        // it uses the target.
        target.value = upload::UploadTarget::ReplaceInWorkspace{row->workspace_id, row->server_file_id.value_or("")};
        return modify_known_file(app, *conn, path, name, size, *row, std::move(target));
    }
    if (id.kind == K::ShareFile) {
        auto row = db::load_share_file_by_file_id(*conn, id.id);
        if (!row) return tl::unexpected(fmt::format("ShareFile::from_external_id({}): {}", id.id, row.error().message));
        upload::UploadTarget target;
        target.value = upload::UploadTarget::ReplaceInShare{row->share_id, row->server_file_id.value_or("")};
        return modify_known_file(app, *conn, path, name, size, *row, std::move(target));
    }
    logger.trace("watcher: modify on non-file placeholder; ignoring",
                 {{"path", path.string()}, {"kind", cloud_filter::log_placeholder_identity(id)}});
    return {};
}

}  // namespace quilta::local
