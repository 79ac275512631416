// A rename or move a program made through the mount: the row takes the new name and parent, and
// the service gets the job (or the pending upload or folder creation is rewritten); a move into
// another container becomes a transfer. What the service could not carry is refused before the
// move, or put back after it.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cloud_filter/identity.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "cloud_filter/provider_state.hpp"
#include "history/records.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/temp_id.hpp"
#include "placeholders/local_change_steps.hpp"
#include "placeholders/local_changes.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "state/app_state.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::placeholders {

namespace cfo = cloud_filter;
using namespace local_change;
namespace {
constexpr const log::Logger& logger = local_change_logger;
}

using Kind = cfo::PlaceholderIdentity::Kind;

namespace {

// Picks one of four update functions at compile time from the container type and the row type. if
// constexpr is needed because the branches read different fields, such as folder_id or file_id,
// and the unused ones must not be instantiated. Name and parent are both written, so a caller that
// changes one passes the row's present value for the other.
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

// "root" at the container's top, where the upload target names no folder.
std::string upload_target_parent(const std::string& new_local_parent, const std::string& container_id) {
    // Local rows name the container's own id as the parent of a top-level item. With container
    // "c1", a new parent "c1" gives "root", while a new parent "f7" is passed on as it is.
    return new_local_parent == container_id ? std::string("root") : new_local_parent;
}

// How far the service knows a row: Known has a server id, Waiting has just a temporary id from an
// upload or folder creation still under way, and Unusable has neither, so no job could name it.
enum class ItemState { Known, Waiting, Unusable };
template <class T, class Row>
ItemState state_of(const Row& row) {
    // The server id is asked first, so a row that still carries its temporary id but has already
    // received a server id counts as Known.
    if (has(server_id<T>(row))) return ItemState::Known;
    if (db::is_temp_id(item_id<T>(row))) return ItemState::Waiting;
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
    // The read, the checks, the row update and the queued job share one transaction, so the row
    // and the job that tells the service about it belong together. The early returns inside the
    // lambda come before the first write.
    return in_transaction(conn, [&](db::DbConnection& c) -> ProviderResult<void> {
        auto loaded = load_row<T, Row>(c, req.id);
        if (!loaded) return tl::unexpected(ProviderError::not_found(not_found_text<T, Row>(req.id)));
        const Row& row = *loaded;
        const std::string& container = T::container(row);
        const ItemState st = state_of<T>(row);
        // Without req.dest the item was renamed in place and cannot cross. The test uses the
        // container of the freshly read row, not the one the caller saw.
        const bool crosses = req.dest && req.dest->container_id != container;
        // Nothing is written here: transfer works in a transaction of its own, so the flag hands
        // the work back to handle_renamed once this one has ended.
        if (st == ItemState::Known && crosses) {
            transfer_now = true;
            return {};
        }
        // A transfer job names the node by its server id, which a waiting item lacks. The call
        // succeeds without touching the row, so the database keeps the old container and parent.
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
        // This compares local ids, since row.parent is one. A destination that resolves to the
        // parent the row already has is not a move, even when the two paths looked different.
        const bool parent_differs = req.dest && req.dest->local_parent_id != row.parent;
        if (!req.names_differ && !parent_differs) return {};
        std::string node_type = "folder";
        if constexpr (!folder) {
            // Jobs and history take the mapped type, but the note rules below test the row's own
            // node_type.
            node_type = file_node_type(row.node_type);
            if (row.node_type == "note") {
                // A workspace note may be renamed but not moved. When one request does both, the
                // whole request is dropped, including the new name.
                if (std::string_view(T::type) == "workspace" && parent_differs) {
                    logger.warn("Cannot move a workspace note across folders", {{"file_id", row.file_id}});
                    return {};
                }
                // The rule for shares is the reverse: a note there may move within the share as
                // long as its name stays the same.
                if (std::string_view(T::type) == "share" && req.names_differ) {
                    logger.warn("Cannot rename a note on a share", {{"file_id", row.file_id}});
                    return {};
                }
            }
        }
        // name_parent_update writes both columns, so the one that did not change is filled from
        // the row.
        const std::string new_name = req.names_differ ? req.new_name : row.name;
        const std::string new_parent = req.dest ? req.dest->local_parent_id : row.parent;
        // This looks up the old parent as the service knows it. The local id in row.parent would
        // mean nothing in a job or a history entry that describes the move.
        auto old_service_parent = service_parent_id(c, T::type, container, row.parent);
        const bool waiting_folder = folder && st == ItemState::Waiting;
        // A folder still being created may go on without a service parent, because its pending
        // creation can be rewritten instead. Everything else stops here, before the row is
        // updated, with an error asking for a retry after sync.
        if (!old_service_parent && !waiting_folder)
            return tl::unexpected(ProviderError::mutation_failed(
                folder ? fmt::format("current parent of folder '{}' has no server id yet; retry after sync", row.name)
                       : fmt::format("current parent of '{}' has no server id yet; retry after sync", row.name)));
        const std::string old_sp = old_service_parent.value_or(std::string());
        // For a rename in place the old and new service parents are equal. For a move the resolved
        // destination supplies the new one.
        const std::string new_sp = req.dest ? req.dest->parent_id : old_sp;

        QUILTA_TRY_DB((name_parent_update<T>(c, row, new_name, new_parent)));
        // Chooses one job for the change. Renaming "a.txt" to "b.txt" while moving it from folder
        // 5 to folder 9 gives a single rename-and-move job with both names and both parents; with
        // the parent unchanged it gives a rename job. The last line can assume a pure move,
        // because the case where nothing differs returned earlier.
        auto enqueue = [&](std::string_view node_id) -> VoidResult {
            if (req.names_differ && parent_differs)
                return enqueue_rename_and_move_mutation(c, T::type, container, node_type, node_id, req.old_name, new_name,
                                                        old_sp, new_sp);
            if (req.names_differ) return enqueue_rename_mutation(c, T::type, container, node_type, node_id, req.old_name, new_name);
            return enqueue_move_mutation(c, T::type, container, node_type, node_id, old_sp, new_sp);
        };
        // Used where a pending upload or folder creation is rewritten in place, so that no
        // mutation job stands for the change. The first value covers a pure rename, and the two
        // branches replace it when the parent differs.
        auto history = [&] {
            history::ChangeData change = history::RenamedData{req.old_name, new_name};
            if (req.names_differ && parent_differs)
                change = history::RenamedAndMovedData{req.old_name, new_name, old_sp, new_sp, {}, {}};
            else if (parent_differs)
                change = history::MovedData{old_sp, new_sp, {}, {}};
            history::record_file_history(c, mutations::build_file_history_target(T::type, container, node_type, req.id),
                                         history::Origin::Local, change);
        };
        // The service has this item, so the change goes out as a job under its server id. state_of
        // found that id present, which makes the dereference valid.
        if (st == ItemState::Known) {
            QUILTA_TRY_DB(enqueue(*server_id<T>(row)));
            return {};
        }
        if constexpr (!folder) {
            // Stays empty when the parent did not change, so the upload jobs are given a new
            // target folder just when there is one.
            std::optional<std::string> upload_parent;
            if (parent_differs) upload_parent = upload_target_parent(new_parent, container);
            QUILTA_TRY_DB(upload::rename_upload_jobs_for_temp_file(c, row.file_id, new_name, upload_parent));
            history();
            // Only a flag is set here, because the transaction is still open. handle_renamed wakes
            // the processor after it has ended, when the rewritten jobs can be read.
            wake_uploads = true;
        } else {
            std::optional<std::string> mkdir_parent;
            if (parent_differs) mkdir_parent = upload_target_parent(new_parent, container);
            // The result has three outcomes: an error ends the transaction with a failure, true
            // means the waiting creation now carries the new name and parent, and false means it
            // could no longer be rewritten.
            auto rewritten = mutations::update_pending_mkdir_payload(
                c, row.folder_id, new_name, mkdir_parent ? std::optional<std::string_view>(*mkdir_parent) : std::nullopt);
            if (!rewritten) return tl::unexpected(failed(rewritten.error()));
            if (*rewritten) {
                history();
            } else {
                // The mkdir is on its way: the change follows it under the temporary id.
                logger.warn("Pending mkdir was picked up by processor; rename/move will reconcile via next sync",
                            {{"folder_id", row.folder_id}});
                // row.folder_id is the temporary id here. If the old parent had no server id
                // either, old_sp is empty in this job.
                QUILTA_TRY_DB(enqueue(row.folder_id));
            }
        }
        (void)app;
        return {};
    });
}

// Sends a rename down one of two paths. A known item leaving its container goes straight to
// transfer; the rest goes to record_rename, which repeats the decision under the write lock and
// may still ask for a transfer. For example, a file whose upload finishes between the two reads is
// Waiting in the first and Known in the second.
template <class T, class Row>
ProviderResult<void> handle_renamed(state::AppState& app, db::DbConnection& conn, const RenameRequest& req) {
    auto row = load_row<T, Row>(conn, req.id);
    if (!row) return tl::unexpected(ProviderError::not_found(not_found_text<T, Row>(req.id)));
    bool transfer_now = state_of<T>(*row) == ItemState::Known && req.dest && req.dest->container_id != T::container(*row);
    bool wake = false;
    if (!transfer_now) {
        auto recorded = record_rename<T, Row>(app, conn, req, transfer_now, wake);
        if (!recorded) return recorded;
        // The wake comes after the error check, so a failed transaction does not start the upload
        // processor.
        if (wake) app.wake_upload_processor();
        if (!transfer_now) return {};
        // The first copy may date from before the item had its server id, and transfer
        // dereferences that id, so the row is read again.
        row = load_row<T, Row>(conn, req.id);
        if (!row) return tl::unexpected(ProviderError::not_found(not_found_text<T, Row>(req.id)));
    }
    return transfer<T>(app, conn, *row, req);
}

// Asks the check that belongs to the container type whether something below the folder is still
// being created or uploaded.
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
    // A returned text is the reason for refusing; nullopt lets the move through. The order of the
    // checks decides which reason is given when several apply.
    if (st == ItemState::Unusable) return std::string("the item has neither a server id nor a temporary id");
    // Folder rows are answered at compile time, so node_type is read from file rows alone.
    const bool note = [&] {
        if constexpr (folder) return false;
        else return row.node_type == "note";
    }();
    // From here to the end of the block the item would leave its container, which needs a
    // transfer. The rules after the block concern renames and moves inside one container.
    if (req.dest && req.dest->container_id != container) {
        if (st == ItemState::Waiting)
            return std::string(folder ? "the folder is still being created at the service"
                                      : "the file is still being uploaded");
        if (note) return std::string("a note cannot move to another container");
        if (req.dest->parent_is_pending_mkdir) return std::string("the destination folder is still being created at the service");
        if constexpr (folder) {
            auto pending = pending_descendants<T>(c, row.folder_id);
            // A failed query counts as pending work and refuses the move. This differs from the
            // unreadable row above, which lets it through.
            if (!pending || *pending) return std::string("something in the folder is still being created or uploaded");
        }
        // This looks at the item on disk and, for a folder, may walk its whole tree, so it comes
        // after the checks that need just the database or the request.
        if (holds_unsent_work(at))
            return std::string(folder ? "a file in the folder holds changes not uploaded yet"
                                      : "the file holds changes not uploaded yet");
        return std::nullopt;
    }
    const bool parent_differs = req.dest && req.dest->local_parent_id != row.parent;
    // These two rules match those in record_rename and have to change together with them;
    // otherwise a move allowed here would be dropped there with a log line.
    if (note && std::string_view(T::type) == "workspace" && parent_differs)
        return std::string("a workspace note cannot move between folders");
    if (note && std::string_view(T::type) == "share" && req.names_differ) return std::string("a note on a share cannot be renamed");
    if (!req.names_differ && !parent_differs) return std::nullopt;
    // A folder still being created is no refusal: the queue carries the change once it exists.
    if (!(folder && st == ItemState::Waiting) && !service_parent_id(c, T::type, container, row.parent))
        return std::string("the item's folder is not known to the service yet");
    return std::nullopt;
}

// Compares the parents component by component as text, without asking the file system.
// "m/docs/a.txt" and "m/docs/b.txt" share a parent, while "m/docs/a.txt" and "m/docs/old/a.txt" do
// not, since std::equal with four iterators also compares the lengths. Two paths without a parent
// count as equal, and one with and one without as different.
bool same_parent(const fs::path& a, const fs::path& b) {
    if (!a.has_parent_path() && !b.has_parent_path()) return true;
    if (a.has_parent_path() != b.has_parent_path()) return false;
    const auto pa = a.parent_path(), pb = b.parent_path();
    return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

// rename_refusal for the item standing at `at` (its old path before the move, its new one after).
std::optional<std::string> refusal_at(cfo::ProviderState& state, std::span<const std::uint8_t> blob,
                                      const fs::path& old_path, const fs::path& new_path, const fs::path& at) {
    const auto identity = cfo::parse_placeholder_identity_blob(blob);
    const auto old_name = old_path.filename().string(), new_name = new_path.filename().string();
    // An empty name or one that is not valid UTF-8 gives no refusal; on_renamed returns early for
    // the same names.
    if (old_name.empty() || new_name.empty() || !base::is_valid_utf8(old_name) || !base::is_valid_utf8(new_name))
        return std::nullopt;
    const bool names_differ = old_name != new_name;
    const bool parents_same = same_parent(old_path, new_path);
    if ((!names_differ && parents_same) || !state.app().state) return std::nullopt;
    // Identities other than these four are not refused here. The filter also lets the switch below
    // treat its default case as a share file.
    if (identity.kind != Kind::WorkspaceFolder && identity.kind != Kind::WorkspaceFile && identity.kind != Kind::ShareFolder &&
        identity.kind != Kind::ShareFile)
        return std::nullopt;
    auto conn = provider_db_connection(*state.app().state);
    if (!conn) return std::nullopt;
    // The destination starts empty and is filled when the parents differ, so an empty dest means a
    // rename in place wherever the request is used.
    RenameRequest req{identity.id, names_differ, old_name, new_name, std::nullopt, new_path};
    if (!parents_same) {
        if (!new_path.has_parent_path()) return std::string("the destination has no folder");
        auto dest = resolve_destination_parent(*conn, new_path.parent_path());
        // The result has two layers. A failed lookup lets the move through, while a lookup that
        // worked but found no managed folder refuses it.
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

// Called while the item still stands at its old path, so that is where unsent changes are looked
// for. The returned text says why the move is refused; nullopt allows it.
std::optional<std::string> rename_refusal(cfo::ProviderState& state, std::span<const std::uint8_t> blob,
                                          const fs::path& old_path, const fs::path& new_path) {
    return refusal_at(state, blob, old_path, new_path, old_path);
}

// Runs when the move has already happened on disk. It asks for the refusals once more and puts a
// refused item back; otherwise it builds the request and passes it to the handler for the
// identity's kind. Nothing is returned, so failures end in the log.
void on_renamed(cfo::ProviderState& state, std::span<const std::uint8_t> blob, const fs::path& old_path,
                const fs::path& new_path) {
    const auto identity = cfo::parse_placeholder_identity_blob(blob);
    const auto kind = cfo::log_placeholder_identity(identity);
    logger.info("renamed", {{"kind", kind}, {"src", old_path.string()}, {"dst", new_path.string()}});
    const auto old_name = old_path.filename().string(), new_name = new_path.filename().string();
    if (old_name.empty() || new_name.empty() || !base::is_valid_utf8(old_name) || !base::is_valid_utf8(new_name)) return;
    const bool names_differ = old_name != new_name;
    const bool parents_same = same_parent(old_path, new_path);
    if (!names_differ && parents_same) return;
    // What the service cannot carry after all (the answer before the move could not be read, or
    // the rows changed since) goes back where it was with the layer's own move: left where it was
    // put, it would stand where the service never hears of it.
    if (auto why = refusal_at(state, blob, old_path, new_path, new_path)) {
        // No row has been changed yet, so after a successful move back the database still matches
        // the disk and there is nothing to undo.
        if (auto back = cf::MoveItemOwn(new_path.string(), old_path.string())) {
            logger.warn("renamed: the service cannot carry this move; the item is put back",
                        {{"kind", kind}, {"reason", *why}, {"path", old_path.string()}});
            return;
        } else {
            // The flow goes on after this. The item stays at its new place, and the handlers below
            // apply their own checks, recording the change or logging why they skip it.
            logger.warn("renamed: the service cannot carry this move, and the item cannot be put back",
                        {{"kind", kind}, {"reason", *why}, {"error", back.error().text()}});
        }
    }
    auto& app = *state.app().state;
    // The lambda gathers the error returns of the steps, so that they are logged in one place at
    // the end.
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
            // The item now stands outside the folders of a workspace or share. The row is left as
            // it was, and the call counts as handled.
            if (!*dest) {
                logger.warn("on_renamed: destination parent is not a managed placeholder; skipping",
                            {{"target", new_path.string()}});
                return {};
            }
            req.dest = std::move(**dest);
        }
        // Unlike the switch in refusal_at, this one can meet other kinds, because refusal_at
        // answers those with no refusal.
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

}  // namespace quilta::placeholders
