// Recording local changes as mutation jobs: the common insert, the fold of a rename or move into
// the node's job that has not started, the rewrite of a pending folder creation, deletes and
// transfers. Every operation runs on the caller's connection, inside its transaction when it
// holds one, opens none of its own and wakes nobody: the processor finds new jobs on its scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "history/records.hpp"
#include "mutations/state.hpp"

namespace quilta::mutations {

// The fold of an incoming change into the payload of the node's job that has not started: the
// earliest old values and the latest new ones; a Mkdir stays a Mkdir. None where there is no rule
// (deletes, transfers, and an incoming Mkdir).
std::optional<MutationPayload> fold_mutation_payloads(const MutationPayload& existing, const MutationPayload& incoming);

// Removes the node's pushed jobs, then inserts one Pending job.
VoidResult enqueue_mutation(db::DbConnection& conn, std::string_view mutation_type, std::string_view container_type,
                            std::string_view container_id, std::string_view node_type, std::string_view node_id,
                            const MutationPayload& payload, WallTime now = db::wall_now());

// A Rename, Move or RenameAndMove: folded into the node's newest Pending job when a rule applies
// and the job is still Pending at the update, else inserted as a job of its own.
VoidResult enqueue_rename_or_move_mutation(db::DbConnection& conn, std::string_view mutation_type,
                                           std::string_view container_type, std::string_view container_id,
                                           std::string_view node_type, std::string_view node_id,
                                           const MutationPayload& payload, WallTime now = db::wall_now());

// Rewrites the pending Mkdir of a folder that exists only here with its new name (and parent
// when given). False when there is no such job or it left Pending: the caller then queues the
// change with enqueue_rename_or_move_mutation under the temporary id. A container top is "root".
Result<bool> update_pending_mkdir_payload(db::DbConnection& conn, std::string_view node_id, std::string_view new_name,
                                          std::optional<std::string_view> new_parent_id,
                                          WallTime now = db::wall_now());

// The subject of the history entry that follows a change of this node.
history::HistoryTarget build_file_history_target(std::string_view container_type, std::string_view container_id,
                                                     std::string_view node_type, std::string_view node_id);

// A local delete: cancels the pending creation of a folder the service has not seen, skips a
// node the service already deleted (a live tombstone), else queues a Delete; one "deleted"
// history entry in each of these outcomes.
// `history_id`: the transfer-history row of the delete, settled by the job's outcome.
VoidResult enqueue_delete_mutation(db::DbConnection& conn, std::string_view container_type,
                                   std::string_view container_id, std::string_view node_type,
                                   std::string_view node_id, WallTime now = db::wall_now(),
                                   std::optional<std::int32_t> history_id = std::nullopt);

// Closes the transfer-history row of a finished delete job and tells the front end.
void settle_delete_transfer_history(const MutationApp& app, std::optional<std::int32_t> history_id,
                                    std::string_view status, std::optional<std::string> error);
void settle_delete_transfer_history_row(db::DbConnection& conn, std::optional<std::int32_t> history_id,
                                        std::string_view status, const std::optional<std::string>& error,
                                        WallTime now = db::wall_now());

// A move into another container: the node's unfinished and pushed jobs go, one Transfer comes.
VoidResult enqueue_transfer_mutation(db::DbConnection& conn, std::string_view container_type,
                                     std::string_view container_id, std::string_view node_type,
                                     std::string_view node_id, std::string_view dest_container_type,
                                     std::string_view dest_container_id, std::string_view dest_parent_id,
                                     WallTime now = db::wall_now());

}  // namespace quilta::mutations
