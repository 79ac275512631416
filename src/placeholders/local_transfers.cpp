// A known item moved through the mount into another container: the service transfers it, and
// what the layer's removal kept at the new place becomes the destination's.
#include <map>
#include <set>

#include <fmt/format.h>

#include "cloud_filter/identity.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/sql.hpp"
#include "local/creates.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/temp_id.hpp"
#include "placeholders/local_change_steps.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"
#include "stored/notify.hpp"
#include "upload/insert.hpp"

namespace quilta::placeholders::local_change {

namespace cfo = cloud_filter;
namespace {
constexpr const log::Logger& logger = local_change_logger;
}

using Kind = cfo::PlaceholderIdentity::Kind;

// Tells whether the item, or something below it, may hold bytes the service lacks. Doubt counts as
// yes: a path without a backing, a folder that cannot be listed and a file that cannot be opened
// or queried return true. Before a move this refuses the transfer; after one it sends the file to
// queue_change, where a hash comparison settles the doubt.
bool holds_unsent_work(const fs::path& path) {
    auto backing = cf::BackingPathOf(path.string());
    if (!backing) return true;
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a folder is not walked as a folder.
    if (fs::is_directory(fs::symlink_status(*backing, ec))) {
        // The listing reads the backing folder, but the recursion uses the path in the mount,
        // because each level finds its own backing path again. One child with unsent work ends the
        // walk.
        for (auto it = fs::directory_iterator(*backing, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (holds_unsent_work(path / it->path().filename())) return true;
        // An iteration error also ends the loop, so ec separates a folder that was read to its end
        // from one that was cut short.
        return static_cast<bool>(ec);
    }
    // A file open for writing can still change after this check, so its sync state would prove
    // nothing. If the question cannot be answered, the file counts as open.
    if (auto writing = cf::IsOpenForWriting(path.string()); !writing || *writing) return true;
    auto handle = cf::CreateFileW(path.string());
    if (!handle) return true;
    auto info = cf::CfGetPlaceholderInfo(*handle);
    // The handle is closed before the result is examined, so it is released whether the query
    // worked or not.
    cf::CloseHandle(*handle);
    // In the Cloud Files API an in-sync state of 0 means the placeholder is not in sync, so its
    // content may differ from the service's copy.
    return !info || info->in_sync_state == 0;
}

namespace {

// Hands the request to the commit function of the source's container type. The destination's type
// travels inside the request.
template <class T>
auto folder_transfer_commit(db::DbConnection& c, FolderTransferRequest<typename T::Folder> request) {
    if constexpr (std::is_same_v<T, WorkspaceTables>) return commit_workspace_folder_transfer(c, std::move(request));
    else return commit_share_folder_transfer(c, std::move(request));
}

// Announces the removal of the moved item at its new path, since the destination gets the item
// through the service's transfer. Whatever remains there is then handled by carry_what_stayed.
void delete_placeholder_after_transfer(state::AppState& app, const fs::path& new_path) {
    std::vector<cfo::PlaceholderOp> ops{cfo::DeleteOp{new_path}};
    stored::notify_filesystem_changed(app, stored::FilesystemChange{stored::FilesystemChange::Diff{std::move(ops)}});
}

// The rows of the files a transfer takes, by local id, read before its commit removes them.
template <class T>
using SourceFiles = std::map<std::string, typename T::File>;

// Walks the rows below a folder and gathers the files under their local ids, which are also what a
// file's placeholder identity holds.
template <class T>
void collect_source_files(db::DbConnection& conn, const std::string& folder_id, SourceFiles<T>& out,
                          std::set<std::string>& seen) {
    // A folder id met a second time ends that branch, so rows whose parents form a loop cannot
    // make the recursion endless.
    if (!seen.insert(folder_id).second) return;
    // A listing that fails is passed over without stopping the transfer. A file missing from the
    // map for that reason is later reported by carry as not carried.
    if (auto files = T::files_below(conn, folder_id))
        for (auto& f : *files) out.emplace(f.file_id, std::move(f));
    if (auto folders = T::folders_below(conn, folder_id))
        for (const auto& sub : *folders) collect_source_files<T>(conn, sub.folder_id, out, seen);
}

// Asked with the source type to recognize what an item was, and with the destination type to write
// what it becomes.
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
    // Keeps references to the destination and the file map, so both must outlive the object. The
    // job number may be empty; a changed file is then queued without a link to the transfer.
    KeptCarrier(state::AppState& app, db::DbConnection& conn, const DestinationParent& dest, const SourceFiles<T>& files,
                std::optional<std::int32_t> transfer_job)
        : app_(app), conn_(conn), dest_(dest), files_(files), transfer_job_(transfer_job) {}

    // The moved item takes the destination's local parent, and its descendants follow from there.
    // The upload processor is woken once after the whole walk, however many files were queued.
    void run(const fs::path& new_path) {
        carry(new_path, dest_.local_parent_id);
        if (wake_) app_.wake_upload_processor();
    }

private:
    // The destination row a kept file was tied to. server_id is empty while the destination's
    // listing has not supplied one, and hash with hash_algo describes the service's copy rather
    // than the bytes on disk.
    struct Bound {
        std::string file_id;
        std::optional<std::string> server_id;
        std::string hash, hash_algo;
    };

    // Rebinds one item and then its children, top down: a child's row needs the id of its parent's
    // row in the destination, which exists once the parent is bound. A failure is logged and ends
    // this branch, while the siblings go on.
    void carry(const fs::path& path, const std::string& parent) {
        auto probed = cfo::probe_placeholder_identity(path);
        if (!probed) return not_carried(path, probed.error().message());
        // Without an identity there is no row to replace, so the item is passed over.
        if (!*probed) return;
        const auto& identity = **probed;
        const auto name = path.filename().string();
        if (identity.kind == folder_kind<T>()) {
            auto bound = bind_folder(parent, name);
            if (!bound) return not_carried(path, bound.error().message);
            // From here the folder names a row of the destination. This happens before its
            // children are visited, and if it fails they are not visited at all.
            if (auto set = cfo::set_placeholder_identity(path, {folder_kind<D>(), *bound}); !set)
                return not_carried(path, set.error().message());
            auto backing = cf::BackingPathOf(path.string());
            if (!backing) return not_carried(path, backing.error().text());
            std::error_code ec;
            // The names are collected before the recursion starts, so the directory is not being
            // iterated while its children are rebound and staged.
            std::vector<std::string> names;
            for (auto it = fs::directory_iterator(*backing, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                names.push_back(it->path().filename().string());
            for (const auto& child : names) carry(path / child, *bound);
            return;
        }
        if (identity.kind != file_kind<T>()) return;
        // The database no longer has this row, so the copy read before the commit supplies the
        // hash, size and other values for the new one.
        auto source = files_.find(identity.id);
        if (source == files_.end()) return not_carried(path, "its row was not among those the transfer took");
        auto bound = bind_file(parent, name, source->second);
        if (!bound) return not_carried(path, bound.error().message);
        // The identity is changed even for a file without unsent bytes, since the row it named is
        // gone in either case.
        if (auto set = cfo::set_placeholder_identity(path, {file_kind<D>(), bound->file_id}); !set)
            return not_carried(path, set.error().message());
        if (holds_unsent_work(path)) queue_change(path, name, *bound, source->second);
    }

    // Finds the destination's folder of this name below the given parent, or creates a row for it.
    // Table and column names come from the constants of D, while the values are bound as
    // parameters.
    Result<std::string> bind_folder(const std::string& parent, const std::string& name) {
        auto found = db::lookup_rows(conn_,
                                     fmt::format("SELECT folder_id FROM {} WHERE {} = ? AND parent = ? AND name = ? LIMIT 1",
                                                 D::folders, D::key),
                                     {dest_.container_id, parent, name},
                                     [](SQLite::Statement& s) { return db::RowReader(s).text(); });
        if (!found) return tl::unexpected(found.error());
        if (!found->empty()) return found->front();
        // No row of the source folder is at hand, as just the file rows were kept. The new row
        // therefore takes the present time for refreshed, created and modified, and starts at
        // version '0'.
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
        // The name alone is not enough. If the destination already has a "plan.txt" with another
        // hash, this finds nothing and a separate temporary row is made, so the kept file does not
        // take over the other one.
        auto found = db::lookup_rows(
            conn_,
            fmt::format("SELECT file_id, server_file_id, hash, hash_algo FROM {} WHERE {} = ? AND parent = ? AND name = ? "
                        "AND hash = ? AND hash_algo = ? LIMIT 1",
                        D::files, D::key),
            {dest_.container_id, parent, name, source.hash, source.hash_algo}, [](SQLite::Statement& s) {
                db::RowReader r(s);
                Bound b;
                b.file_id = r.text();
                // The row found may itself still lack a server id. queue_change then names the
                // file by its local id.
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
        // The parameters are passed as text, so the size is written as a string and turned back
        // into an integer by the CAST in the statement.
        const auto size = std::to_string(source.size);
        // Version, times, size and hash come from the source row, so the new row describes what
        // the service holds. Bytes changed on disk are not entered here; they go up through
        // queue_change.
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

    // Copies the file aside, drops the copy if its hash shows nothing changed, and otherwise
    // queues it as a replacement of the bound file. The caller has already given the file its new
    // identity.
    void queue_change(const fs::path& path, const std::string& name, const Bound& file, const typename T::File& source) {
        // The staged copy is made under the row's temporary id if it has one; a row that already
        // has a proper id gets a fresh temporary one for this.
        auto staged = local::stage_upload_content(path, db::is_temp_id(file.file_id) ? file.file_id : local::new_temp_id());
        if (!staged) return not_carried(path, staged.error());
        std::error_code ec;
        // Stays empty when the algorithm is unknown or the hashing fails. The upload is queued all
        // the same, just without a known hash and size.
        std::optional<upload::PendingContent> pending;
        if (!file.hash_algo.empty()) {
            if (auto hashed = state::hash_local_file(*staged, file.hash_algo)) {
                // Hash texts are compared without regard to case, so "0aFF" equals "0Aff". The
                // characters are taken as unsigned because std::tolower is undefined for negative
                // values other than EOF.
                if (std::equal(hashed->begin(), hashed->end(), file.hash.begin(), file.hash.end(),
                               [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
                    // holds_unsent_work also answers yes when in doubt, so an unchanged file can
                    // get this far. Its staged copy is removed, since no upload will use it.
                    fs::remove(*staged, ec);
                    return;  // the service's bytes after all
                }
                pending = upload::PendingContent{*hashed, static_cast<std::int64_t>(fs::file_size(*staged, ec)), file.hash_algo};
            }
        }
        upload::UploadTarget target;
        // The server id names the file where it is known; otherwise the temporary id stands in
        // until the destination's listing has bound the row.
        const std::string named = file.server_id.value_or(file.file_id);
        if constexpr (std::is_same_v<D, WorkspaceTables>) target.value = upload::UploadTarget::ReplaceInWorkspace{dest_.container_id, named};
        else target.value = upload::UploadTarget::ReplaceInShare{dest_.container_id, named};
        // The upload job and the record tying it to the transfer are written in one transaction,
        // so that a job needing the link is not committed without it.
        auto queued = db::run_immediate_transaction(conn_, [&](db::DbConnection& c) -> VoidResult {
            auto job = upload::insert_upload_job(c, name, staged->string(), target, pending, app_.clock().wall_now());
            if (!job) return tl::unexpected(job.error());
            // No link is needed if no job was inserted or the destination file already has a
            // server id. It cannot be made without the transfer job's number or the source's
            // server id.
            if (!*job || has(file.server_id) || !transfer_job_ || !has(source.server_file_id)) return {};
            // It waits for the destination's listing; should the transfer fail, it goes up at the old place.
            auto id = db::lookup_row(c, "SELECT id FROM upload_jobs WHERE temp_file_path = ? ORDER BY id DESC LIMIT 1",
                                     {staged->string()}, [](SQLite::Statement& s) { return db::RowReader(s).i32(); });
            if (!id) return tl::unexpected(id.error());
            if (!*id) return {};
            // The record keeps the source's container and server id, which name the old place once
            // the source row is gone.
            return mutations::record_carried_change(c, **id, *transfer_job_, T::type, T::container(source), *source.server_file_id);
        });
        // No job refers to the staged copy after a failure, so it is deleted here. The changed
        // file itself stays at its path.
        if (!queued) {
            fs::remove(*staged, ec);
            return not_carried(path, queued.error().message);
        }
        wake_ = true;
        logger.info("transfer: a file changed after the move was checked goes up into the destination",
                    {{"path", path.string()}, {"file_id", file.file_id}, {"container_id", dest_.container_id}});
    }

    // Reports a failure without passing it on: the transfer is already committed, and the
    // remaining items can still be carried.
    void not_carried(const fs::path& path, const std::string& error) {
        logger.warn("transfer: an item left at the new place could not be carried into the destination",
                    {{"path", path.string()}, {"error", error}});
    }

    state::AppState& app_;
    db::DbConnection& conn_;
    const DestinationParent& dest_;
    const SourceFiles<T>& files_;
    std::optional<std::int32_t> transfer_job_;
    // Set by queue_change and read once at the end of run.
    bool wake_ = false;
};

// The source type is fixed by the template, but the destination's is known just at run time, so
// the text "share" selects the share tables and other values select the workspace tables.
template <class T>
void carry_what_stayed(state::AppState& app, db::DbConnection& conn, const DestinationParent& dest, const fs::path& new_path,
                       const SourceFiles<T>& files, std::optional<std::int32_t> transfer_job) {
    if (dest.container_type == "share") KeptCarrier<T, ShareTables>(app, conn, dest, files, transfer_job).run(new_path);
    else KeptCarrier<T, WorkspaceTables>(app, conn, dest, files, transfer_job).run(new_path);
}

// The transfer job just queued for the node.
std::optional<std::int32_t> queued_transfer(db::DbConnection& conn, const std::string& node_id) {
    // A node may have older transfer jobs, so the highest id is taken. A failed lookup and an
    // empty result both give nullopt, and the carrier then leaves out the link.
    auto id = db::lookup_row(conn, "SELECT id FROM mutation_jobs WHERE mutation_type = 'transfer' AND node_id = ? ORDER BY id DESC LIMIT 1",
                             {node_id}, [](SQLite::Statement& s) { return db::RowReader(s).i32(); });
    if (!id || !*id) return std::nullopt;
    return **id;
}

// A transfer has to name its destination folder by server id, which a folder still being created
// does not have. The text names the folder by its local id.
ProviderError destination_still_created(const DestinationParent& dest) {
    return ProviderError::mutation_failed(fmt::format(
        "destination container's folder '{}' is still being created on the server;              retry the transfer "
        "once it has synced",
        dest.local_parent_id));
}

}  // namespace

// Needs req.dest to be set and the row to have a server id, as both are dereferenced unchecked;
// handle_renamed sees to that. The source rows are copied first, then the removal is committed and
// the placeholder deleted, and what stayed on disk is carried last.
template <class T, class Row>
ProviderResult<void> transfer(state::AppState& app, db::DbConnection& conn, const Row& row, const RenameRequest& req) {
    const auto& dest = *req.dest;
    SourceFiles<T> files;
    if constexpr (!is_folder_row<T, Row>()) {
        // Returns success before the row or the placeholder is touched. refusal_of turns such a
        // move down beforehand, so this covers one that was let through.
        if (row.node_type == "note") {
            logger.warn("Cannot transfer a note between containers", {{"file_id", row.file_id}});
            return {};
        }
        if (dest.parent_is_pending_mkdir) return tl::unexpected(destination_still_created(dest));
        // The copy is taken before the row is deleted, because the carrier needs its hash and
        // metadata afterwards.
        files.emplace(row.file_id, row);
        // Deleting the row and queueing the transfer belong to one transaction; otherwise a
        // failure between them could lose the row without a job to replace it.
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
        // This has to run before the commit, after which the rows below the folder are gone.
        collect_source_files<T>(conn, row.folder_id, files, seen);
        FolderTransferRequest<typename T::Folder> request{row, T::container(row), *row.server_folder_id,
                                                          dest.container_type, dest.container_id, dest.parent_id};
        auto committed = folder_transfer_commit<T>(conn, std::move(request));
        if (!committed) return tl::unexpected(failed(committed.error()));
        // This outcome and the next return before the placeholder is deleted, so the moved folder
        // stays on disk. They count as handled, so the log line is the sole sign of them.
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
    // The job is looked up by the server id it was queued under, now that the transaction is over.
    // The row passed in is a copy in memory, so its id can still be read after the deletion.
    carry_what_stayed<T>(app, conn, dest, req.new_path, files, queued_transfer(conn, *server_id<T>(row)));
    return {};
}

// The template is defined in this source file but called from another, so the four combinations of
// container and row type are instantiated here for the linker to find.
template ProviderResult<void> transfer<WorkspaceTables>(state::AppState&, db::DbConnection&, const db::WorkspaceFolder&,
                                                        const RenameRequest&);
template ProviderResult<void> transfer<WorkspaceTables>(state::AppState&, db::DbConnection&, const db::WorkspaceFile&,
                                                        const RenameRequest&);
template ProviderResult<void> transfer<ShareTables>(state::AppState&, db::DbConnection&, const db::ShareFolder&,
                                                    const RenameRequest&);
template ProviderResult<void> transfer<ShareTables>(state::AppState&, db::DbConnection&, const db::ShareFile&,
                                                    const RenameRequest&);

}  // namespace quilta::placeholders::local_change
