#include "upload/retention.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "upload/state.hpp"
#include "upload/support.hpp"

namespace quilta::upload {

namespace {

const log::Logger logger("quilta_desktop_lib::upload::retention");

}  // namespace

void reap_dead_upload_jobs(db::DbConnection& conn, const db::UploadJob& job, std::string_view reason, db::WallTime now) {
    // A failure passed over below may have taken the caller's transaction along; what followed
    // would commit on its own, so the job stays for the caller's next attempt instead.
    const db::CallerTransaction tx(conn);
    auto parsed = parse_upload_target(job.target_json);
    const UploadTarget* target = parsed ? &*parsed : nullptr;

    std::optional<std::string> workspace_id, share_id;
    if (target) {
        const auto key = upload_target_container(*target);
        (key.kind == state::ContainerKey::Kind::Share ? share_id : workspace_id) = key.id;
    }
    auto recorded = db::insert_transfer_history(
        db::new_transfer_history_row("upload", "failed", job.file_name, job.file_size, workspace_id, share_id,
                                     std::string(reason), std::nullopt, std::nullopt, now),
        conn);
    if (!recorded && tx.lost()) return;

    const auto temp_id = upload_temp_id(job.temp_file_path);
    if (temp_id && target && target->parent_folder_id()) {
        const bool share = target->get<UploadTarget::AddToShare>() != nullptr;
        auto dropped = db::exec_changes(conn,
                                        share ? "DELETE FROM share_files WHERE (file_id = ?) AND (server_file_id IS NULL)"
                                              : "DELETE FROM workspace_files WHERE (file_id = ?) AND (server_file_id IS NULL)",
                                        {*temp_id});
        if (!dropped && tx.lost()) return;
        if (dropped && *dropped > 0)
            logger.info("dropping orphaned temp row for dead upload job", {{"job_id", job.id}, {"temp_file_id", *temp_id}});
    }

    auto deleted = db::delete_upload_job_row(conn, job.id);
    if (!deleted) logger.warn("Failed to delete dead upload job", {{"job_id", job.id}, {"error", deleted.error().message}});
}

}  // namespace quilta::upload
