#include "placeholders/local_changes.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/delete_in_flight.hpp"
#include "cloud_filter/identity.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "cloud_filter/provider_state.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "local/creates.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/temp_id.hpp"
#include "placeholders/commit.hpp"
#include "placeholders/dest.hpp"
#include "placeholders/rows.hpp"
#include "placeholders/twins.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"
#include "sync/notify.hpp"
#include "upload/insert.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::placeholders {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using cfo::PlaceholderIdentity;
using skyvane::ProviderError;
using skyvane::ProviderResult;
using Kind = PlaceholderIdentity::Kind;

namespace {

const log::Logger logger("quilta_desktop_lib::placeholders::local_changes");

bool is_temp(std::string_view id) { return id.size() >= 5 && id.starts_with("temp_"); }
bool has(const std::optional<std::string>& id) { return id && !id->empty(); }

ProviderError failed(const Error& e) { return ProviderError::mutation_failed(e.message); }

// BEGIN IMMEDIATE, the body, COMMIT; ROLLBACK after any failure. Errors read "mutation failed: {}".
template <class F>
ProviderResult<void> in_transaction(db::DbConnection& conn, F&& body) {
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
        return tl::unexpected(failed(db::format_begin_transaction_error(begun.error())));
    ProviderResult<void> done = body(conn);
    if (!done) {
        (void)conn.exec("ROLLBACK");
        return done;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
        (void)conn.exec("ROLLBACK");
        return tl::unexpected(failed(db::format_commit_transaction_error(committed.error())));
    }
    return {};
}

#define QUILTA_TRY_DB(expr)                                   \
    do {                                                      \
        if (auto _r = (expr); !_r) return tl::unexpected(failed(_r.error())); \
    } while (0)

VoidResult subtree_delete(const db::WorkspaceFolder& f, db::DbConnection& c) { return delete_workspace_folder_subtree(f, c); }
VoidResult subtree_delete(const db::ShareFolder& f, db::DbConnection& c) { return delete_share_folder_subtree(f, c); }
template <class T>
VoidResult file_row_delete(db::DbConnection& c, std::string_view container, std::string_view id) {
    if constexpr (std::is_same_v<T, WorkspaceTables>) return delete_workspace_file_row(c, container, id);
    else return delete_share_file_row(c, container, id);
}
template <class T, class Row>
VoidResult name_parent_update(db::DbConnection& c, const Row& row, std::string_view name, std::string_view parent) {
    constexpr bool folder = std::is_same_v<Row, typename T::Folder>;
    if constexpr (std::is_same_v<T, WorkspaceTables>) {
        if constexpr (folder) return update_workspace_folder_name_parent(c, row.workspace_id, row.folder_id, name, parent);
        else return update_workspace_file_name_parent(c, row.workspace_id, row.file_id, name, parent);
    } else {
        if constexpr (folder) return update_share_folder_name_parent(c, row.share_id, row.folder_id, name, parent);
        else return update_share_file_name_parent(c, row.share_id, row.file_id, name, parent);
    }
}
template <class T>
auto folder_transfer_commit(db::DbConnection& c, FolderTransferRequest<typename T::Folder> request) {
    if constexpr (std::is_same_v<T, WorkspaceTables>) return commit_workspace_folder_transfer(c, std::move(request));
    else return commit_share_folder_transfer(c, std::move(request));
}

// The engine drops a transaction whose write it interrupts; what follows would then commit
// statement by statement, so the handling stops there.
ProviderResult<void> still_in_transaction(db::DbConnection& c) {
    if (c.in_transaction()) return {};
    return tl::unexpected(ProviderError::mutation_failed("the transaction was rolled back by the database"));
}

// Whether an upload or mkdir of the deleted items would still run: the calls that stop them
// pass over their own failures, and the handling must not commit half of it.
Result<bool> work_left(db::DbConnection& c, const std::vector<std::string>& files, const std::vector<std::string>& folders) {
    for (const auto& id : files) {
        auto jobs = upload::load_upload_jobs_for_temp_file(c, id);
        if (!jobs) return tl::unexpected(jobs.error());
        if (!jobs->empty()) return true;
    }
    for (const auto& id : folders) {
        auto mkdirs = db::lookup_rows(c, "SELECT id FROM mutation_jobs WHERE mutation_type = 'mkdir' AND node_id = ?", {id},
                                      [](SQLite::Statement& s) { return db::RowReader(s).i64(); });
        if (!mkdirs) return tl::unexpected(mkdirs.error());
        if (!mkdirs->empty()) return true;
        auto uploads = mutations::load_upload_jobs_referencing(c, id);
        if (!uploads) return tl::unexpected(uploads.error());
        for (const auto& job : *uploads)
            if (job.status_category == "active" || job.status_category == "retrying" || job.status_category == "paused")
                return true;
    }
    return false;
}

ProviderResult<void> nothing_left(db::DbConnection& c, const std::vector<std::string>& files,
                                  const std::vector<std::string>& folders) {
    if (auto live = still_in_transaction(c); !live) return live;
    auto left = work_left(c, files, folders);
    if (!left) return tl::unexpected(failed(left.error()));
    if (*left) return tl::unexpected(ProviderError::mutation_failed("uploads or folder creations of the deleted items could not be stopped"));
    return {};
}

void append(std::vector<fs::path>& to, std::vector<fs::path> more) { to.insert(to.end(), more.begin(), more.end()); }

std::string file_node_type(const std::string& node_type) { return node_type == "note" ? "note" : "file"; }

// The row's id, which the delete job settles when the service refuses the delete.
template <class T>
Result<std::int32_t> insert_delete_history(db::DbConnection& conn, const std::string& container, const std::string& name,
                                           const std::string& local_id, const char* node_kind) {
    const bool ws = std::string_view(T::type) == "workspace";
    auto row = db::new_transfer_history_row("upload", "completed", name, 0, ws ? std::optional(container) : std::nullopt,
                                            ws ? std::nullopt : std::optional(container), std::nullopt, "delete",
                                            std::nullopt);
    return db::insert_transfer_history(db::with_transfer_history_node(std::move(row), local_id, node_kind), conn);
}

template <class T>
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> load_file_siblings(
    db::DbConnection& conn, std::string_view container, std::string_view parent, std::string_view name,
    std::string_view file_id) {
    return db::lookup_rows(conn,
                           fmt::format("SELECT file_id, server_file_id FROM {} WHERE {} = ? AND parent = ? AND name = ? "
                                       "AND file_id != ?",
                                       T::files, T::key),
                           {container, parent, name, file_id}, [](SQLite::Statement& s) {
                               db::RowReader r(s);
                               std::pair<std::string, std::optional<std::string>> out;
                               out.first = r.text();
                               out.second = r.opt_text();
                               return out;
                           });
}

// The items below a folder that the service does not know yet, whose work must stop with it.
struct Waiting {
    std::vector<std::string> files, folders;
};
template <class T>
VoidResult collect_waiting(db::DbConnection& conn, const std::string& folder_id, Waiting& out, std::set<std::string>& seen) {
    if (!seen.insert(folder_id).second) return {};
    auto files = T::files_below(conn, folder_id);
    if (!files) return tl::unexpected(files.error());
    for (const auto& f : *files)
        if (!has(f.server_file_id) && is_temp(f.file_id)) out.files.push_back(f.file_id);
    auto folders = T::folders_below(conn, folder_id);
    if (!folders) return tl::unexpected(folders.error());
    for (const auto& sub : *folders) {
        if (!has(sub.server_folder_id) && is_temp(sub.folder_id)) out.folders.push_back(sub.folder_id);
        if (auto below = collect_waiting<T>(conn, sub.folder_id, out, seen); !below) return below;
    }
    return {};
}

template <class T>
ProviderResult<void> delete_folder(db::DbConnection& conn, const std::string& folder_id) {
    auto row = T::load_folder(conn, folder_id);
    if (!row) return tl::unexpected(ProviderError::not_found(T::folder_prefix + folder_id));
    std::vector<fs::path> staged;
    Waiting waiting;
    auto done = in_transaction(conn, [&](db::DbConnection& c) -> ProviderResult<void> {
        staged.clear();
        waiting = {};
        // A child's own notification may come after this one and find no row: its uploads and
        // mkdirs stop here, with the folder.
        std::set<std::string> seen;
        QUILTA_TRY_DB(collect_waiting<T>(c, row->folder_id, waiting, seen));
        for (const auto& id : waiting.files) {
            append(staged, upload::cancel_temp_file_upload(c, id));
            if (auto live = still_in_transaction(c); !live) return live;
        }
        if (!has(row->server_folder_id)) waiting.folders.push_back(row->folder_id);
        for (const auto& id : waiting.folders) {
            append(staged, mutations::cancel_pending_mkdir_for_deleted_folder(c, id));
            if (auto live = still_in_transaction(c); !live) return live;
        }
        if (auto left = nothing_left(c, waiting.files, waiting.folders); !left) return left;
        QUILTA_TRY_DB(subtree_delete(*row, c));
        const auto history = insert_delete_history<T>(c, T::container(*row), row->name, row->folder_id, "folder");
        QUILTA_TRY_DB(history);
        if (has(row->server_folder_id))
            QUILTA_TRY_DB(mutations::enqueue_delete_mutation(c, T::type, T::container(*row), "folder", *row->server_folder_id,
                                                             db::wall_now(), *history));
        return still_in_transaction(c);
    });
    if (!done) return done;
    mutations::remove_staged_copies(staged);
    for (const auto& id : waiting.files) upload::mark_pending_upload_delete(id);
    return {};
}

template <class T>
ProviderResult<void> delete_file(db::DbConnection& conn, const std::string& file_id) {
    auto row = T::load_file(conn, file_id);
    if (!row) return tl::unexpected(ProviderError::not_found(T::file_prefix + file_id));
    const std::string& container = T::container(*row);
    std::vector<fs::path> staged;
    auto done = in_transaction(conn, [&](db::DbConnection& c) -> ProviderResult<void> {
        staged.clear();
        std::vector<std::string> temp_files;
        auto loaded = load_file_siblings<T>(c, container, row->parent, row->name, row->file_id);
        if (auto live = still_in_transaction(c); !live) return live;
        std::vector<std::pair<std::string, std::optional<std::string>>> siblings;
        if (loaded) siblings = std::move(*loaded);
        for (const auto& [sibling, server] : siblings) {
            logger.warn(fmt::format("Dropping orphan {} sibling during delete", T::files),
                        {{T::key, container}, {"parent", row->parent}, {"name", row->name}, {"sibling_id", sibling},
                         {"has_server_id", has(server)}});
            if (has(server)) {
                QUILTA_TRY_DB(mutations::enqueue_delete_mutation(c, T::type, container, "file", *server));
            } else {
                append(staged, upload::cancel_temp_file_upload(c, sibling));
                if (is_temp(sibling)) temp_files.push_back(sibling);
                if (auto left = nothing_left(c, temp_files, {}); !left) return left;
            }
            QUILTA_TRY_DB(file_row_delete<T>(c, container, sibling));
        }
        QUILTA_TRY_DB(file_row_delete<T>(c, container, row->file_id));
        if (!has(row->server_file_id)) {
            append(staged, upload::cancel_temp_file_upload(c, row->file_id));
            if (is_temp(row->file_id)) temp_files.push_back(row->file_id);
            if (auto left = nothing_left(c, temp_files, {}); !left) return left;
            if (is_temp(row->file_id)) upload::mark_pending_upload_delete(row->file_id);
        }
        const auto history = insert_delete_history<T>(c, container, row->name, row->file_id, "file");
        QUILTA_TRY_DB(history);
        if (has(row->server_file_id))
            QUILTA_TRY_DB(mutations::enqueue_delete_mutation(c, T::type, container, file_node_type(row->node_type),
                                                             *row->server_file_id, db::wall_now(), *history));
        return still_in_transaction(c);
    });
    if (!done) return done;
    mutations::remove_staged_copies(staged);
    return {};
}

}  // namespace

void on_deleted(cfo::ProviderState& state, std::span<const std::uint8_t> blob) {
    const auto identity = cfo::parse_placeholder_identity_blob(blob);
    const auto kind = cfo::log_placeholder_identity(identity);
    logger.info("deleted", {{"kind", kind}});
    const auto text = cfo::fmt_placeholder_identity(identity);
    auto& app = *state.app().state;
    if (take_self_refresh(text, app.clock().now())) {
        logger.debug("on_deleted: in-app placeholder refresh — suppressing server delete", {{"kind", kind}});
        cfo::remove_delete_in_flight(state, text);
        return;
    }
    auto handled = [&]() -> ProviderResult<void> {
        auto conn = provider_db_connection(app);
        if (!conn) return tl::unexpected(conn.error());
        auto lock = cfo::lock_upload_delete_mutex();
        switch (identity.kind) {
            case Kind::WorkspaceFolder: return delete_folder<WorkspaceTables>(*conn, identity.id);
            case Kind::ShareFolder: return delete_folder<ShareTables>(*conn, identity.id);
            case Kind::WorkspaceFile: return delete_file<WorkspaceTables>(*conn, identity.id);
            case Kind::ShareFile: return delete_file<ShareTables>(*conn, identity.id);
            default:
                logger.debug("on_deleted: nothing to do for this identifier kind", {{"kind", kind}});
                return {};
        }
    }();
    cfo::remove_delete_in_flight(state, text);
    if (!handled) logger.error("deleted (post-completion) failed", {{"error", handled.error().message()}, {"kind", kind}});
}

namespace {

// "root" at the container's top, where the upload target names no folder.
std::string upload_target_parent(const std::string& new_local_parent, const std::string& container_id) {
    return new_local_parent == container_id ? std::string("root") : new_local_parent;
}

// Whether the file at `path`, or any file below the folder at `path`, holds bytes the service does
// not have yet: a plain file, a placeholder not in sync, or one a program is writing. What cannot
// be read counts as holding them.
bool holds_unsent_work(const fs::path& path) {
    auto backing = cf::BackingPathOf(path.string());
    if (!backing) return true;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(*backing, ec))) {
        for (auto it = fs::directory_iterator(*backing, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (holds_unsent_work(path / it->path().filename())) return true;
        return static_cast<bool>(ec);
    }
    if (auto writing = cf::IsOpenForWriting(path.string()); !writing || *writing) return true;
    auto handle = cf::CreateFileW(path.string());
    if (!handle) return true;
    auto info = cf::CfGetPlaceholderInfo(*handle);
    cf::CloseHandle(*handle);
    return !info || info->in_sync_state == 0;
}

void delete_placeholder_after_transfer(state::AppState& app, const fs::path& new_path) {
    std::vector<cfo::PlaceholderOp> ops{cfo::DeleteOp{new_path}};
    sync::notify_filesystem_changed(app, sync::FilesystemChange{sync::FilesystemChange::Diff{std::move(ops)}});
}

// The rows of the files a transfer takes, by local id, read before its commit removes them.
template <class T>
using SourceFiles = std::map<std::string, typename T::File>;

template <class T>
void collect_source_files(db::DbConnection& conn, const std::string& folder_id, SourceFiles<T>& out,
                          std::set<std::string>& seen) {
    if (!seen.insert(folder_id).second) return;
    if (auto files = T::files_below(conn, folder_id))
        for (auto& f : *files) out.emplace(f.file_id, std::move(f));
    if (auto folders = T::folders_below(conn, folder_id))
        for (const auto& sub : *folders) collect_source_files<T>(conn, sub.folder_id, out, seen);
}

template <class T>
constexpr Kind folder_kind() {
    return std::is_same_v<T, WorkspaceTables> ? Kind::WorkspaceFolder : Kind::ShareFolder;
}
template <class T>
constexpr Kind file_kind() {
    return std::is_same_v<T, WorkspaceTables> ? Kind::WorkspaceFile : Kind::ShareFile;
}

// What a committed transfer left at its new place: what the removal kept (a file written after
// the move was checked or still open for writing, and the folders holding it) still carries the
// identities whose rows the commit removed, and each later edit of it would fail. It becomes part
// of the destination container instead: each folder and file takes the row the destination holds
// at that place, or a new row under a temporary id that the destination's next listing binds to
// what the transfer brought there; bytes of a file the service does not have go up as a change of
// that file. Plain items are left to the watch, which takes them as new items of the destination.
template <class T, class D>
class KeptCarrier {
public:
    KeptCarrier(state::AppState& app, db::DbConnection& conn, const DestinationParent& dest, const SourceFiles<T>& files)
        : app_(app), conn_(conn), dest_(dest), files_(files) {}

    void run(const fs::path& new_path) {
        carry(new_path, dest_.local_parent_id);
        if (wake_) app_.wake_upload_processor();
    }

private:
    struct Bound {
        std::string file_id;
        std::optional<std::string> server_id;
        std::string hash, hash_algo;
    };

    void carry(const fs::path& path, const std::string& parent) {
        auto probed = cfo::probe_placeholder_identity(path);
        if (!probed) return not_carried(path, probed.error().message());
        if (!*probed) return;
        const auto& identity = **probed;
        const auto name = path.filename().string();
        if (identity.kind == folder_kind<T>()) {
            auto bound = bind_folder(parent, name);
            if (!bound) return not_carried(path, bound.error().message);
            if (auto set = cfo::set_placeholder_identity(path, {folder_kind<D>(), *bound}); !set)
                return not_carried(path, set.error().message());
            auto backing = cf::BackingPathOf(path.string());
            if (!backing) return not_carried(path, backing.error().text());
            std::error_code ec;
            std::vector<std::string> names;
            for (auto it = fs::directory_iterator(*backing, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                names.push_back(it->path().filename().string());
            for (const auto& child : names) carry(path / child, *bound);
            return;
        }
        if (identity.kind != file_kind<T>()) return;
        auto source = files_.find(identity.id);
        if (source == files_.end()) return not_carried(path, "its row was not among those the transfer took");
        auto bound = bind_file(parent, name, source->second);
        if (!bound) return not_carried(path, bound.error().message);
        if (auto set = cfo::set_placeholder_identity(path, {file_kind<D>(), bound->file_id}); !set)
            return not_carried(path, set.error().message());
        if (holds_unsent_work(path)) queue_change(path, name, *bound);
    }

    Result<std::string> bind_folder(const std::string& parent, const std::string& name) {
        auto found = db::lookup_rows(conn_,
                                     fmt::format("SELECT folder_id FROM {} WHERE {} = ? AND parent = ? AND name = ? LIMIT 1",
                                                 D::folders, D::key),
                                     {dest_.container_id, parent, name},
                                     [](SQLite::Statement& s) { return db::RowReader(s).text(); });
        if (!found) return tl::unexpected(found.error());
        if (!found->empty()) return found->front();
        const auto id = local::new_temp_id();
        const auto now = local::create_timestamp(app_.clock().wall_now());
        auto inserted = db::exec_changes(
            conn_,
            fmt::format("INSERT INTO {} (folder_id, {}, refreshed, name, parent, version, created, modified, restricted, "
                        "dmca, locked, change_seq) VALUES (?, ?, ?, ?, ?, '0', ?, ?, 0, 0, 0, 0)",
                        D::folders, D::key),
            {id, dest_.container_id, now, name, parent, now, now});
        if (!inserted) return tl::unexpected(inserted.error());
        return id;
    }

    // A row the destination's listing already wrote is the transfer's copy when it holds the bytes
    // the source row knew; another file of that name is never taken for it.
    Result<Bound> bind_file(const std::string& parent, const std::string& name, const typename T::File& source) {
        auto found = db::lookup_rows(
            conn_,
            fmt::format("SELECT file_id, server_file_id, hash, hash_algo FROM {} WHERE {} = ? AND parent = ? AND name = ? "
                        "AND hash = ? AND hash_algo = ? LIMIT 1",
                        D::files, D::key),
            {dest_.container_id, parent, name, source.hash, source.hash_algo}, [](SQLite::Statement& s) {
                db::RowReader r(s);
                Bound b;
                b.file_id = r.text();
                b.server_id = r.opt_text();
                b.hash = r.text();
                b.hash_algo = r.text();
                return b;
            });
        if (!found) return tl::unexpected(found.error());
        if (!found->empty()) return found->front();
        // The service's copy as the source row knew it: the listing binds the row by this hash.
        Bound b{local::new_temp_id(), std::nullopt, source.hash, source.hash_algo};
        const auto now = local::create_timestamp(app_.clock().wall_now());
        const auto size = std::to_string(source.size);
        auto inserted = db::exec_changes(
            conn_,
            fmt::format("INSERT INTO {} (file_id, {}, refreshed, name, parent, version, created, modified, size, hash, "
                        "hash_algo, mimetype, mimecategory, restricted, dmca, locked, node_type, change_seq) VALUES (?, ?, ?, "
                        "?, ?, ?, ?, ?, CAST(? AS INTEGER), ?, ?, ?, ?, 0, 0, 0, ?, 0)",
                        D::files, D::key),
            {b.file_id, dest_.container_id, now, name, parent, source.version, source.created, source.modified, size,
             source.hash, source.hash_algo, source.mimetype, source.mimecategory, source.node_type});
        if (!inserted) return tl::unexpected(inserted.error());
        return b;
    }

    void queue_change(const fs::path& path, const std::string& name, const Bound& file) {
        auto staged = local::stage_upload_content(path, is_temp(file.file_id) ? file.file_id : local::new_temp_id());
        if (!staged) return not_carried(path, staged.error());
        std::error_code ec;
        std::optional<upload::PendingContent> pending;
        if (!file.hash_algo.empty()) {
            if (auto hashed = state::hash_local_file(*staged, file.hash_algo)) {
                if (std::equal(hashed->begin(), hashed->end(), file.hash.begin(), file.hash.end(),
                               [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
                    fs::remove(*staged, ec);
                    return;  // the service's bytes after all
                }
                pending = upload::PendingContent{*hashed, static_cast<std::int64_t>(fs::file_size(*staged, ec))};
            }
        }
        upload::UploadTarget target;
        const std::string named = file.server_id.value_or(file.file_id);
        if constexpr (std::is_same_v<D, WorkspaceTables>) target.value = upload::UploadTarget::ReplaceInWorkspace{dest_.container_id, named};
        else target.value = upload::UploadTarget::ReplaceInShare{dest_.container_id, named};
        auto queued = db::run_immediate_transaction(conn_, [&](db::DbConnection& c) -> VoidResult {
            auto job = upload::insert_upload_job(c, name, staged->string(), target, pending, app_.clock().wall_now());
            if (!job) return tl::unexpected(job.error());
            return {};
        });
        if (!queued) {
            fs::remove(*staged, ec);
            return not_carried(path, queued.error().message);
        }
        wake_ = true;
        logger.info("transfer: a file changed after the move was checked goes up into the destination",
                    {{"path", path.string()}, {"file_id", file.file_id}, {"container_id", dest_.container_id}});
    }

    void not_carried(const fs::path& path, const std::string& error) {
        logger.warn("transfer: an item left at the new place could not be carried into the destination",
                    {{"path", path.string()}, {"error", error}});
    }

    state::AppState& app_;
    db::DbConnection& conn_;
    const DestinationParent& dest_;
    const SourceFiles<T>& files_;
    bool wake_ = false;
};

template <class T>
void carry_what_stayed(state::AppState& app, db::DbConnection& conn, const DestinationParent& dest, const fs::path& new_path,
                       const SourceFiles<T>& files) {
    if (dest.container_type == "share") KeptCarrier<T, ShareTables>(app, conn, dest, files).run(new_path);
    else KeptCarrier<T, WorkspaceTables>(app, conn, dest, files).run(new_path);
}

ProviderError destination_still_created(const DestinationParent& dest) {
    return ProviderError::mutation_failed(fmt::format(
        "destination container's folder '{}' is still being created on the server;              retry the transfer "
        "once it has synced",
        dest.local_parent_id));
}

struct RenameRequest {
    std::string id;
    bool names_differ = false;
    std::string old_name, new_name;
    std::optional<DestinationParent> dest;
    fs::path new_path;
};

template <class T, class Row>
constexpr bool is_folder_row() {
    return std::is_same_v<Row, typename T::Folder>;
}

template <class T, class Row>
const std::string& item_id(const Row& row) {
    if constexpr (is_folder_row<T, Row>()) return row.folder_id;
    else return row.file_id;
}
template <class T, class Row>
const std::optional<std::string>& server_id(const Row& row) {
    if constexpr (is_folder_row<T, Row>()) return row.server_folder_id;
    else return row.server_file_id;
}
template <class T, class Row>
Result<Row> load_row(db::DbConnection& c, const std::string& id) {
    if constexpr (is_folder_row<T, Row>()) return T::load_folder(c, id);
    else return T::load_file(c, id);
}
template <class T, class Row>
std::string not_found_text(const std::string& id) {
    return (is_folder_row<T, Row>() ? T::folder_prefix : T::file_prefix) + id;
}

template <class T, class Row>
ProviderResult<void> transfer(state::AppState& app, db::DbConnection& conn, const Row& row, const RenameRequest& req) {
    const auto& dest = *req.dest;
    SourceFiles<T> files;
    if constexpr (!is_folder_row<T, Row>()) {
        if (row.node_type == "note") {
            logger.warn("Cannot transfer a note between containers", {{"file_id", row.file_id}});
            return {};
        }
        if (dest.parent_is_pending_mkdir) return tl::unexpected(destination_still_created(dest));
        files.emplace(row.file_id, row);
        auto done = in_transaction(conn, [&](db::DbConnection& c) -> ProviderResult<void> {
            QUILTA_TRY_DB(file_row_delete<T>(c, T::container(row), row.file_id));
            QUILTA_TRY_DB(mutations::enqueue_transfer_mutation(c, T::type, T::container(row), "file", *row.server_file_id,
                                                               dest.container_type, dest.container_id, dest.parent_id));
            return {};
        });
        if (!done) return done;
    } else {
        if (dest.parent_is_pending_mkdir) return tl::unexpected(destination_still_created(dest));
        std::set<std::string> seen;
        collect_source_files<T>(conn, row.folder_id, files, seen);
        FolderTransferRequest<typename T::Folder> request{row, T::container(row), *row.server_folder_id,
                                                          dest.container_type, dest.container_id, dest.parent_id};
        auto committed = folder_transfer_commit<T>(conn, std::move(request));
        if (!committed) return tl::unexpected(failed(committed.error()));
        if (committed->kind == TransferCommit::ScanFailed) {
            logger.warn("Failed to scan descendants; skipping transfer",
                        {{"folder_id", row.folder_id}, {"error", committed->scan_error}});
            return {};
        }
        if (committed->kind == TransferCommit::PendingBelow) {
            logger.warn("Cannot transfer folder: contains descendants with in-flight uploads or pending mkdirs",
                        {{"folder_id", row.folder_id}});
            return {};
        }
    }
    delete_placeholder_after_transfer(app, req.new_path);
    carry_what_stayed<T>(app, conn, dest, req.new_path, files);
    return {};
}

enum class ItemState { Known, Waiting, Unusable };
template <class T, class Row>
ItemState state_of(const Row& row) {
    if (has(server_id<T>(row))) return ItemState::Known;
    if (is_temp(item_id<T>(row))) return ItemState::Waiting;
    return ItemState::Unusable;
}

// Records the rename or move of one item; the row is read again under the write lock, so an
// upload or mkdir finishing meanwhile is seen in the state it left. `transfer_now` is set when
// that read finds a known item leaving its container.
template <class T, class Row>
ProviderResult<void> record_rename(state::AppState& app, db::DbConnection& conn, const RenameRequest& req,
                                   bool& transfer_now, bool& wake_uploads) {
    constexpr bool folder = is_folder_row<T, Row>();
    const char* id_field = folder ? "folder_id" : "file_id";
    return in_transaction(conn, [&](db::DbConnection& c) -> ProviderResult<void> {
        auto loaded = load_row<T, Row>(c, req.id);
        if (!loaded) return tl::unexpected(ProviderError::not_found(not_found_text<T, Row>(req.id)));
        const Row& row = *loaded;
        const std::string& container = T::container(row);
        const ItemState st = state_of<T>(row);
        const bool crosses = req.dest && req.dest->container_id != container;
        if (st == ItemState::Known && crosses) {
            transfer_now = true;
            return {};
        }
        if (st == ItemState::Waiting && crosses) {
            logger.warn(folder ? "Cannot transfer pending mkdir across containers; retry after mkdir completes"
                               : "Cannot transfer in-flight upload across containers; retry after upload completes",
                        {{id_field, req.id}});
            return {};
        }
        if (st == ItemState::Unusable) {
            logger.warn(folder ? "rename/move of folder with no server id and no temp id; skipping"
                               : "rename/move of file with no server id and no temp id; skipping",
                        {{id_field, req.id}});
            return {};
        }
        const bool parent_differs = req.dest && req.dest->local_parent_id != row.parent;
        if (!req.names_differ && !parent_differs) return {};
        std::string node_type = "folder";
        if constexpr (!folder) {
            node_type = file_node_type(row.node_type);
            if (row.node_type == "note") {
                if (std::string_view(T::type) == "workspace" && parent_differs) {
                    logger.warn("Cannot move a workspace note across folders", {{"file_id", row.file_id}});
                    return {};
                }
                if (std::string_view(T::type) == "share" && req.names_differ) {
                    logger.warn("Cannot rename a note on a share", {{"file_id", row.file_id}});
                    return {};
                }
            }
        }
        const std::string new_name = req.names_differ ? req.new_name : row.name;
        const std::string new_parent = req.dest ? req.dest->local_parent_id : row.parent;
        auto old_service_parent = resolve_parent_server_id(c, T::type, container, row.parent);
        const bool waiting_folder = folder && st == ItemState::Waiting;
        if (!old_service_parent && !waiting_folder)
            return tl::unexpected(ProviderError::mutation_failed(
                folder ? fmt::format("current parent of folder '{}' has no server id yet; retry after sync", row.name)
                       : fmt::format("current parent of '{}' has no server id yet; retry after sync", row.name)));
        const std::string old_sp = old_service_parent.value_or(std::string());
        const std::string new_sp = req.dest ? req.dest->parent_id : old_sp;

        QUILTA_TRY_DB((name_parent_update<T>(c, row, new_name, new_parent)));
        auto enqueue = [&](std::string_view node_id) -> VoidResult {
            if (req.names_differ && parent_differs)
                return enqueue_rename_and_move_mutation(c, T::type, container, node_type, node_id, req.old_name, new_name,
                                                        old_sp, new_sp);
            if (req.names_differ) return enqueue_rename_mutation(c, T::type, container, node_type, node_id, req.old_name, new_name);
            return enqueue_move_mutation(c, T::type, container, node_type, node_id, old_sp, new_sp);
        };
        auto history = [&] {
            history::ChangeData change = history::RenamedData{req.old_name, new_name};
            if (req.names_differ && parent_differs)
                change = history::RenamedAndMovedData{req.old_name, new_name, old_sp, new_sp, {}, {}};
            else if (parent_differs)
                change = history::MovedData{old_sp, new_sp, {}, {}};
            history::record_file_history(c, mutations::build_file_history_target(T::type, container, node_type, req.id),
                                         history::Origin::Local, change);
        };
        if (st == ItemState::Known) {
            QUILTA_TRY_DB(enqueue(*server_id<T>(row)));
            return {};
        }
        if constexpr (!folder) {
            std::optional<std::string> upload_parent;
            if (parent_differs) upload_parent = upload_target_parent(new_parent, container);
            QUILTA_TRY_DB(upload::rename_upload_jobs_for_temp_file(c, row.file_id, new_name, upload_parent));
            history();
            wake_uploads = true;
        } else {
            std::optional<std::string> mkdir_parent;
            if (parent_differs) mkdir_parent = upload_target_parent(new_parent, container);
            auto rewritten = mutations::update_pending_mkdir_payload(
                c, row.folder_id, new_name, mkdir_parent ? std::optional<std::string_view>(*mkdir_parent) : std::nullopt);
            if (!rewritten) return tl::unexpected(failed(rewritten.error()));
            if (*rewritten) {
                history();
            } else {
                // The mkdir is on its way: the change follows it under the temporary id.
                logger.warn("Pending mkdir was picked up by processor; rename/move will reconcile via next sync",
                            {{"folder_id", row.folder_id}});
                QUILTA_TRY_DB(enqueue(row.folder_id));
            }
        }
        (void)app;
        return {};
    });
}

template <class T, class Row>
ProviderResult<void> handle_renamed(state::AppState& app, db::DbConnection& conn, const RenameRequest& req) {
    auto row = load_row<T, Row>(conn, req.id);
    if (!row) return tl::unexpected(ProviderError::not_found(not_found_text<T, Row>(req.id)));
    bool transfer_now = state_of<T>(*row) == ItemState::Known && req.dest && req.dest->container_id != T::container(*row);
    bool wake = false;
    if (!transfer_now) {
        auto recorded = record_rename<T, Row>(app, conn, req, transfer_now, wake);
        if (!recorded) return recorded;
        if (wake) app.wake_upload_processor();
        if (!transfer_now) return {};
        row = load_row<T, Row>(conn, req.id);
        if (!row) return tl::unexpected(ProviderError::not_found(not_found_text<T, Row>(req.id)));
    }
    return transfer<T>(app, conn, *row, req);
}

template <class T>
Result<bool> pending_descendants(db::DbConnection& c, std::string_view folder_id) {
    if constexpr (std::is_same_v<T, WorkspaceTables>) return has_pending_workspace_descendants(c, folder_id);
    else return has_pending_share_descendants(c, folder_id);
}

// The refusals of handle_renamed, asked before the item at `at` moves; a row that cannot be read
// lets the rename through, as the handler would then only log. Beyond them, an item leaving its
// container with bytes the service does not have: the transfer would leave them under an identity
// that ends with it.
template <class T, class Row>
std::optional<std::string> refusal_of(db::DbConnection& c, const RenameRequest& req, const fs::path& at) {
    constexpr bool folder = is_folder_row<T, Row>();
    auto loaded = load_row<T, Row>(c, req.id);
    if (!loaded) return std::nullopt;
    const Row& row = *loaded;
    const std::string& container = T::container(row);
    const ItemState st = state_of<T>(row);
    if (st == ItemState::Unusable) return std::string("the item has neither a server id nor a temporary id");
    const bool note = [&] {
        if constexpr (folder) return false;
        else return row.node_type == "note";
    }();
    if (req.dest && req.dest->container_id != container) {
        if (st == ItemState::Waiting)
            return std::string(folder ? "the folder is still being created at the service"
                                      : "the file is still being uploaded");
        if (note) return std::string("a note cannot move to another container");
        if (req.dest->parent_is_pending_mkdir) return std::string("the destination folder is still being created at the service");
        if constexpr (folder) {
            auto pending = pending_descendants<T>(c, row.folder_id);
            if (!pending || *pending) return std::string("something in the folder is still being created or uploaded");
        }
        if (holds_unsent_work(at))
            return std::string(folder ? "a file in the folder holds changes not uploaded yet"
                                      : "the file holds changes not uploaded yet");
        return std::nullopt;
    }
    const bool parent_differs = req.dest && req.dest->local_parent_id != row.parent;
    if (note && std::string_view(T::type) == "workspace" && parent_differs)
        return std::string("a workspace note cannot move between folders");
    if (note && std::string_view(T::type) == "share" && req.names_differ) return std::string("a note on a share cannot be renamed");
    if (!req.names_differ && !parent_differs) return std::nullopt;
    if (!(folder && st == ItemState::Waiting) && !resolve_parent_server_id(c, T::type, container, row.parent))
        return std::string("the item's folder is not known to the service yet");
    return std::nullopt;
}

bool same_parent(const fs::path& a, const fs::path& b) {
    if (!a.has_parent_path() && !b.has_parent_path()) return true;
    if (a.has_parent_path() != b.has_parent_path()) return false;
    const auto pa = a.parent_path(), pb = b.parent_path();
    return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

}  // namespace

namespace {

// rename_refusal for the item standing at `at` (its old path before the move, its new one after).
std::optional<std::string> refusal_at(cfo::ProviderState& state, std::span<const std::uint8_t> blob,
                                      const fs::path& old_path, const fs::path& new_path, const fs::path& at) {
    const auto identity = cfo::parse_placeholder_identity_blob(blob);
    const auto old_name = old_path.filename().string(), new_name = new_path.filename().string();
    if (old_name.empty() || new_name.empty() || !cfo::is_valid_utf8(old_name) || !cfo::is_valid_utf8(new_name))
        return std::nullopt;
    const bool names_differ = old_name != new_name;
    const bool parents_same = same_parent(old_path, new_path);
    if ((!names_differ && parents_same) || !state.app().state) return std::nullopt;
    if (identity.kind != Kind::WorkspaceFolder && identity.kind != Kind::WorkspaceFile && identity.kind != Kind::ShareFolder &&
        identity.kind != Kind::ShareFile)
        return std::nullopt;
    auto conn = provider_db_connection(*state.app().state);
    if (!conn) return std::nullopt;
    RenameRequest req{identity.id, names_differ, old_name, new_name, std::nullopt, new_path};
    if (!parents_same) {
        if (!new_path.has_parent_path()) return std::string("the destination has no folder");
        auto dest = resolve_destination_parent(*conn, new_path.parent_path());
        if (!dest) return std::nullopt;
        if (!*dest) return std::string("the destination is not a folder of a workspace or share");
        req.dest = std::move(**dest);
    }
    switch (identity.kind) {
        case Kind::WorkspaceFolder: return refusal_of<WorkspaceTables, db::WorkspaceFolder>(*conn, req, at);
        case Kind::WorkspaceFile: return refusal_of<WorkspaceTables, db::WorkspaceFile>(*conn, req, at);
        case Kind::ShareFolder: return refusal_of<ShareTables, db::ShareFolder>(*conn, req, at);
        default: return refusal_of<ShareTables, db::ShareFile>(*conn, req, at);
    }
}

}  // namespace

std::optional<std::string> rename_refusal(cfo::ProviderState& state, std::span<const std::uint8_t> blob,
                                          const fs::path& old_path, const fs::path& new_path) {
    return refusal_at(state, blob, old_path, new_path, old_path);
}

void on_renamed(cfo::ProviderState& state, std::span<const std::uint8_t> blob, const fs::path& old_path,
                const fs::path& new_path) {
    const auto identity = cfo::parse_placeholder_identity_blob(blob);
    const auto kind = cfo::log_placeholder_identity(identity);
    logger.info("renamed", {{"kind", kind}, {"src", old_path.string()}, {"dst", new_path.string()}});
    const auto old_name = old_path.filename().string(), new_name = new_path.filename().string();
    if (old_name.empty() || new_name.empty() || !cfo::is_valid_utf8(old_name) || !cfo::is_valid_utf8(new_name)) return;
    const bool names_differ = old_name != new_name;
    const bool parents_same = same_parent(old_path, new_path);
    if (!names_differ && parents_same) return;
    // What the service cannot carry after all (the answer before the move could not be read, or
    // the rows changed since) goes back where it was with the layer's own move: left where it was
    // put, it would stand where the service never hears of it.
    if (auto why = refusal_at(state, blob, old_path, new_path, new_path)) {
        if (auto back = cf::MoveItemOwn(new_path.string(), old_path.string())) {
            logger.warn("renamed: the service cannot carry this move; the item is put back",
                        {{"kind", kind}, {"reason", *why}, {"path", old_path.string()}});
            return;
        } else {
            logger.warn("renamed: the service cannot carry this move, and the item cannot be put back",
                        {{"kind", kind}, {"reason", *why}, {"error", back.error().text()}});
        }
    }
    auto& app = *state.app().state;
    auto handled = [&]() -> ProviderResult<void> {
        auto conn = provider_db_connection(app);
        if (!conn) return tl::unexpected(conn.error());
        RenameRequest req{identity.id, names_differ, old_name, new_name, std::nullopt, new_path};
        if (!parents_same) {
            if (!new_path.has_parent_path()) {
                logger.warn("on_renamed: destination has no parent path", {{"target", new_path.string()}});
                return {};
            }
            auto dest = resolve_destination_parent(*conn, new_path.parent_path());
            if (!dest) return tl::unexpected(dest.error());
            if (!*dest) {
                logger.warn("on_renamed: destination parent is not a managed placeholder; skipping",
                            {{"target", new_path.string()}});
                return {};
            }
            req.dest = std::move(**dest);
        }
        switch (identity.kind) {
            case Kind::WorkspaceFolder: return handle_renamed<WorkspaceTables, db::WorkspaceFolder>(app, *conn, req);
            case Kind::WorkspaceFile: return handle_renamed<WorkspaceTables, db::WorkspaceFile>(app, *conn, req);
            case Kind::ShareFolder: return handle_renamed<ShareTables, db::ShareFolder>(app, *conn, req);
            case Kind::ShareFile: return handle_renamed<ShareTables, db::ShareFile>(app, *conn, req);
            default:
                logger.debug("on_renamed: ignoring non-file/folder identifier", {{"kind", kind}});
                return {};
        }
    }();
    if (!handled) logger.error("renamed (post-completion) failed", {{"error", handled.error().message()}, {"kind", kind}});
}

std::optional<std::string> LocalChangeHandler::refuse_rename(cfo::ProviderState& state,
                                                             const skyvane::Request<cf::RenameParams>& r) {
    return rename_refusal(state, r.identity_blob(), r.full_path(), skyvane::rename_target_path(r));
}

rt::Task<void> LocalChangeHandler::on_deleted(cfo::ProviderState& state, const skyvane::Request<cf::DeleteCompletionParams>& r) {
    placeholders::on_deleted(state, r.identity_blob());
    co_return;
}

rt::Task<void> LocalChangeHandler::on_renamed(cfo::ProviderState& state, const skyvane::Request<cf::RenameCompletionParams>& r) {
    placeholders::on_renamed(state, r.identity_blob(), skyvane::rename_source_path(r), r.full_path());
    co_return;
}

}  // namespace quilta::placeholders
