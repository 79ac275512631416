/*
 * Does the bookkeeping around an upload job: frees the pending content version on the replaced
 * file's row, marks a replaced file complete, finds the server id of the folder an add goes to,
 * and writes transfer history. The functions keep no state of their own; each works from the job
 * or its parsed target and takes a database connection when it needs one. The steps use the folder
 * lookup to decide whether a job may leave Pending, and call the completion only after the job's
 * cleanup succeeded.
 */
#include "upload/support.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/shares.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/sql.hpp"
#include "json/utf8.hpp"
#include "state/app_state.hpp"
#include "upload/processor.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::support");
}

// Returns true only when a row was changed; an empty pending_hash, an unreadable target, an add
// target, a missing connection and a database error all give false. With settled true the settle
// helper gets the size and base hash as well; with false the clear helper runs, and the base
// hand-over follows even if that clear failed, its own result being ignored.
bool release_pending_content(const state::AppState& app, const db::UploadJob& job, bool settled) {
    if (job.pending_hash.empty()) return false;
    auto target = parse_upload_target(job.target_json);
    if (!target) return false;
    // Points into target, so target has to stay alive until the last use in the log line below.
    const std::string* node_id = nullptr;
    bool share = false;
    if (const auto* w = target->get<UploadTarget::ReplaceInWorkspace>()) {
        node_id = &w->file_id;
    } else if (const auto* s = target->get<UploadTarget::ReplaceInShare>()) {
        node_id = &s->file_id;
        share = true;
    } else {
        return false;
    }
    auto conn = app.get_db_connection();
    if (!conn) return false;
    Result<std::int64_t> r = share
        ? (settled ? db::settle_share_files_pending_content(*conn, *node_id, job.pending_hash, job.file_size, job.base_hash,
                                                             job.pending_hash_algo)
                   : db::clear_share_files_pending_content(*conn, *node_id, job.pending_hash))
        : (settled ? db::settle_workspace_files_pending_content(*conn, *node_id, job.pending_hash, job.file_size, job.base_hash,
                                                                 job.pending_hash_algo)
                   : db::clear_workspace_files_pending_content(*conn, *node_id, job.pending_hash));
    // An edit made on these bytes, which now never reach the file, was made on what they were
    // made on: compared with that, it is no conflict.
    if (!settled) (void)db::hand_over_upload_base(*conn, job.target_json, job.id, job.pending_hash, job.base_hash, job.base_hash_algo);
    // A failed update logs rows as 0, the same as one that matched nothing.
    logger.debug("Released pending content version",
                 {{"job_id", job.id}, {"node_id", *node_id}, {"settled", settled}, {"rows", r ? *r : 0}});
    return r && *r > 0;
}

// Does nothing for add targets, without a complete_placeholder service, or when the row cannot be
// loaded, and reports none of these to the caller.
void complete_replaced_file(const UploadProcessor& processor, const UploadTarget& target) {
    const auto& complete = processor.app.services.complete_placeholder;
    if (!complete) return;
    auto conn = processor.state().get_db_connection();
    if (!conn) return;
    // The layer knows the file by its local id, which for a file first made here is not the
    // server id the target names.
    if (const auto* w = target.get<UploadTarget::ReplaceInWorkspace>()) {
        auto row = db::load_workspace_file_by_file_or_server_id(*conn, w->file_id);
        // Gives the connection up before the callback, so complete never runs while this function
        // still holds one.
        conn.reset();
        if (row) complete(row->file_id, CompletionKind::WorkspaceFile);
    } else if (const auto* s = target.get<UploadTarget::ReplaceInShare>()) {
        auto row = db::load_share_file_by_file_or_server_id(*conn, s->file_id);
        conn.reset();
        if (row) complete(row->file_id, CompletionKind::ShareFile);
    }
}

// Only the last extension is dropped: "/x/temp_a1.b.docx" gives "temp_a1.b", while
// "/x/report.docx" gives none.
std::optional<std::string> upload_temp_id(std::string_view temp_file_path) {
    const std::filesystem::path path{std::string(temp_file_path)};
    const std::string stem = path.stem().string();
    if (stem.size() < 5 || !stem.starts_with("temp_")) return std::nullopt;
    return json::replace_invalid_utf8(stem);
}

// Has three outcomes: an id means the upload can go ahead, none means the folder has no server id
// yet and parent_on_server keeps the job waiting, and an error fails the step.
Result<std::optional<std::string>> resolve_upload_parent_folder(const state::AppState& app, const UploadTarget& target) {
    const auto* share = target.get<UploadTarget::AddToShare>();
    if (share) {
        // This connection lives only inside the block, so it is released before the folder lookup
        // asks for another.
        auto conn = app.get_db_connection();
        if (!conn) return fail("No DB connection for upload parent resolve");
        // A failed test counts as not internal.
        auto internal = db::load_internal_share_ids(*conn);
        if (internal && std::find(internal->begin(), internal->end(), share->share_id) != internal->end())
            return fail(fmt::format("Upload target names workspace-internal share {}; should use the workspace API",
                                    share->share_id));
    }
    const std::string* parent = target.parent_folder_id();
    if (!parent) return fail("Upload target has no parent folder");
    // The top folder goes through under this literal name, with no row looked up.
    if (*parent == "root") return std::optional<std::string>("root");
    auto conn = app.get_db_connection();
    if (!conn) return fail("No DB connection for upload parent resolve");
    auto found = share ? db::load_share_folder_server_id_by_any_id(*conn, *parent)
                       : db::load_workspace_folder_server_id_by_any_id(*conn, *parent);
    if (found) return std::move(*found);
    // Only a missing row may fall through to the guess below; any other database error is passed
    // on, so a read fault is not mistaken for an unknown folder.
    if (!db::is_not_found(found.error())) return tl::unexpected(found.error());
    // A temporary id means nothing to the service, so without its row there is nothing to address.
    // With no row, "temp_7" ends in this error, while "F1" is returned as it is.
    if (parent->size() >= 5 && parent->starts_with("temp_"))
        return fail(fmt::format("Upload parent folder row not found for {}", *parent));
    logger.warn("Upload parent folder row missing locally; addressing server id directly", {{"parent_folder_id", *parent}});
    return std::optional<std::string>(*parent);
}

// An unreadable target still yields a row, with both container ids unset.
db::NewTransferHistory upload_transfer_history_row(const UploadProcessor& processor, const db::UploadJob& job,
                                                   std::string_view status, std::optional<std::string> message) {
    std::optional<std::string> workspace_id, share_id;
    if (auto target = parse_upload_target(job.target_json)) {
        // Exactly one of the two ids is filled, chosen by the container's kind.
        auto key = upload_target_container(*target);
        (key.kind == state::ContainerKey::Kind::Share ? share_id : workspace_id) = std::move(key.id);
    }
    auto row = db::new_transfer_history_row("upload", std::string(status), job.file_name, job.file_size, workspace_id,
                                            share_id, std::move(message), std::nullopt, std::nullopt,
                                            processor.state().clock().wall_now());
    if (auto temp_id = upload_temp_id(job.temp_file_path)) row = db::with_transfer_history_node(std::move(row), *temp_id, "file");
    return row;
}

// History is best effort: a missing connection or failed insert does not reach the caller, and the
// change event is emitted either way.
void record_upload_transfer_history(const UploadProcessor& processor, const db::UploadJob& job, std::string_view status,
                                    std::optional<std::string> message) {
    auto row = upload_transfer_history_row(processor, job, status, std::move(message));
    if (auto conn = processor.state().get_db_connection()) {
        auto inserted = db::insert_transfer_history(std::move(row), *conn);
        if (!inserted) logger.warn("Failed to insert transfer history", {{"error", inserted.error().message}});
    }
    if (processor.app.emit) processor.app.emit("transfer-history-changed");
}

}  // namespace quilta::upload
