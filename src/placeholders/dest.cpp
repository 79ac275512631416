/*
 * Resolves which parent id stands for a local folder when talking to the service, and queues file
 * or folder renames and moves together with a matching local history record. The three enqueue
 * functions differ only in the payload and history data they build; one shared helper writes both.
 * Reconciliation ties the two halves together: it compares where an upload was placed with what
 * the local row says now, then queues the difference inside its own transaction. The enqueue
 * functions open no transaction themselves, so a caller that needs the mutation and its history to
 * land together must hold one.
 */
#include "placeholders/dest.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/temp_ids.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "mutations/enqueue.hpp"
#include "placeholders/rows.hpp"
#include "state/app_state.hpp"

namespace quilta::placeholders {

namespace {

const log::Logger logger("quilta_desktop_lib::placeholders::dest");

using skyvane::ProviderError;

// Queues the mutation first and returns its error at once, so a refused mutation leaves no history
// record behind. The result depends on the enqueue alone.
VoidResult enqueue_with_history(db::DbConnection& conn, std::string_view mutation_type, std::string_view container_type,
                                std::string_view container_id, std::string_view node_type, std::string_view node_id,
                                const mutations::MutationPayload& payload, const history::ChangeData& change) {
    auto queued = mutations::enqueue_rename_or_move_mutation(conn, mutation_type, container_type, container_id, node_type,
                                                             node_id, payload);
    if (!queued) return queued;
    history::record_file_history(conn, mutations::build_file_history_target(container_type, container_id, node_type, node_id),
                                 history::Origin::Local, change);
    return {};
}

}  // namespace

// Moves the connection out to the caller. Whatever the cause of a failure, the caller sees only
// db_unavailable, without the underlying error.
skyvane::ProviderResult<db::DbConnection> provider_db_connection(const state::AppState& app) {
    auto conn = app.get_db_connection();
    if (!conn) return tl::unexpected(ProviderError::db_unavailable());
    return std::move(*conn);
}

// Maps a local parent id to the service's id. The top level has two local spellings, the
// container's own id and "root", and both become "root" before the container type is even looked
// at.
std::optional<std::string> resolve_parent_server_id(db::DbConnection& conn, std::string_view container_type,
                                                    std::string_view container_id, std::string_view parent_id) {
    if (parent_id == container_id || parent_id == "root") return std::string("root");
    Result<std::optional<std::string>> found = std::optional<std::string>();
    if (container_type == "share") found = db::load_share_folder_server_id(conn, parent_id);
    else if (container_type == "workspace") found = db::load_workspace_folder_server_id(conn, parent_id);
    else return std::nullopt;
    // A failed lookup, a folder with no service id and an empty service id all give nullopt, so
    // the caller can't tell them apart.
    if (!found || !*found || (*found)->empty()) return std::nullopt;
    return **found;
}

// Like resolve_parent_server_id, but also accepts a folder that has only a temporary id so far.
// The real id is tried first, so a temporary id is returned only while its row has no service id:
// a temporary parent whose row already holds "f9" yields "f9".
std::optional<std::string> service_parent_id(db::DbConnection& conn, std::string_view container_type,
                                             std::string_view container_id, std::string_view parent_id) {
    if (auto known = resolve_parent_server_id(conn, container_type, container_id, parent_id)) return known;
    // A parent that is not temporary and has no service id can't be named to the service.
    if (!db::is_temp_id(parent_id)) return std::nullopt;
    Result<std::optional<std::string>> row = std::optional<std::string>();
    if (container_type == "share") row = db::load_share_folder_server_id(conn, parent_id);
    else if (container_type == "workspace") row = db::load_workspace_folder_server_id(conn, parent_id);
    else return std::nullopt;
    if (!row) return std::nullopt;  // no folder of that id here
    // The row exists but has no usable service id, so the temporary id itself stands in for the
    // parent.
    return std::string(parent_id);
}

// Both parent ids go into the payload and the history exactly as given; nothing here resolves
// them.
VoidResult enqueue_move_mutation(db::DbConnection& conn, std::string_view container_type, std::string_view container_id,
                                 std::string_view node_type, std::string_view node_id, std::string_view old_parent_id,
                                 std::string_view new_parent_id) {
    mutations::MutationPayload payload{mutations::MutationPayload::Move{std::string(old_parent_id), std::string(new_parent_id)}};
    return enqueue_with_history(conn, "move", container_type, container_id, node_type, node_id, payload,
                                history::MovedData{std::string(old_parent_id), std::string(new_parent_id), {}, {}});
}

VoidResult enqueue_rename_mutation(db::DbConnection& conn, std::string_view container_type, std::string_view container_id,
                                   std::string_view node_type, std::string_view node_id, std::string_view old_name,
                                   std::string_view new_name) {
    mutations::MutationPayload payload{mutations::MutationPayload::Rename{std::string(old_name), std::string(new_name)}};
    return enqueue_with_history(conn, "rename", container_type, container_id, node_type, node_id, payload,
                                history::RenamedData{std::string(old_name), std::string(new_name)});
}

VoidResult enqueue_rename_and_move_mutation(db::DbConnection& conn, std::string_view container_type,
                                            std::string_view container_id, std::string_view node_type,
                                            std::string_view node_id, std::string_view old_name,
                                            std::string_view new_name, std::string_view old_parent_id,
                                            std::string_view new_parent_id) {
    mutations::MutationPayload payload{mutations::MutationPayload::RenameAndMove{
        std::string(old_name), std::string(new_name), std::string(old_parent_id), std::string(new_parent_id)}};
    return enqueue_with_history(conn, "rename_and_move", container_type, container_id, node_type, node_id, payload,
                                history::RenamedAndMovedData{std::string(old_name), std::string(new_name),
                                                             std::string(old_parent_id), std::string(new_parent_id), {}, {}});
}

// Catches a rename or move made locally while the file was uploading. The row is still looked up
// by temp_id, but the mutation is queued under real_file_id. The placed name and parent serve as
// the old values and the row's as the new: placed as "a.txt" under "root" with the row now "b.txt"
// in the same folder, it queues a rename from "a.txt" to "b.txt".
skyvane::ProviderResult<void> reconcile_post_placement_rename(db::DbConnection& conn, std::string_view container_type,
                                                              std::string_view container_id, std::string_view real_file_id,
                                                              std::string_view temp_id, std::string_view placed_name,
                                                              std::string_view placed_parent_id) {
    // Any type other than "share" is read as a workspace here, while the parent lookups accept
    // only the two exact names.
    const bool share = container_type == "share";
    std::string name, parent;
    if (share) {
        auto row = db::load_share_file_by_file_id(conn, temp_id);
        if (!row) return tl::unexpected(ProviderError::not_found(fmt::format("shfile:{}", temp_id)));
        name = row->name;
        parent = row->parent;
    } else {
        auto row = db::load_workspace_file_by_file_id(conn, temp_id);
        if (!row) return tl::unexpected(ProviderError::not_found(fmt::format("wsfile:{}", temp_id)));
        name = row->name;
        parent = row->parent;
    }
    const bool do_rename = name != placed_name;
    // Moved meanwhile into a folder still being created: the move waits for it in the queue.
    const auto current = service_parent_id(conn, container_type, container_id, parent);
    // placed_parent_id must be in the form service_parent_id returns, with "root" for the top
    // level; passing the container's id there would look like a move. A parent that can't be
    // resolved counts as no move, so a rename can still be queued alone.
    const bool do_move = current && *current != placed_parent_id;
    if (!do_rename && !do_move) return {};
    // IMMEDIATE takes SQLite's write lock up front, so contention shows here, before anything is
    // queued. The caller must not already have a transaction open on this connection, since SQLite
    // does not nest BEGIN.
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
        return tl::unexpected(ProviderError::mutation_failed(db::format_begin_transaction_error(begun.error()).message));
    VoidResult queued;
    // A change of both name and parent becomes one combined mutation rather than two separate
    // ones.
    if (do_rename && do_move)
        queued = enqueue_rename_and_move_mutation(conn, container_type, container_id, "file", real_file_id, placed_name,
                                                  name, placed_parent_id, *current);
    else if (do_rename)
        queued = enqueue_rename_mutation(conn, container_type, container_id, "file", real_file_id, placed_name, name);
    else
        queued = enqueue_move_mutation(conn, container_type, container_id, "file", real_file_id, placed_parent_id, *current);
    if (!queued) {
        (void)conn.exec("ROLLBACK");
        return tl::unexpected(ProviderError::mutation_failed(queued.error().message));
    }
    // A failed COMMIT can leave the SQLite transaction open, so it is rolled back before the
    // caller gets its connection back.
    if (auto committed = conn.exec("COMMIT"); !committed) {
        (void)conn.exec("ROLLBACK");
        return tl::unexpected(ProviderError::mutation_failed(db::format_commit_transaction_error(committed.error()).message));
    }
    logger.info("reconciled in-flight rename/move that lost the upload Finishing race",
                {{"container_type", container_type}, {"real_file_id", real_file_id}, {"do_rename", do_rename},
                 {"do_move", do_move}, {"placed_name", placed_name}, {"new_name", name}});
    return {};
}

}  // namespace quilta::placeholders
