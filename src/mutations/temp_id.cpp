#include "mutations/temp_id.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "mutations/state.hpp"
#include "upload/retention.hpp"
#include "upload/state.hpp"

namespace quilta::mutations {

namespace {

const log::Logger logger("quilta_desktop_lib::mutations::temp_id");

constexpr std::string_view kParentDeletedReason = "Parent folder deleted before upload could complete";

std::string like_pattern(std::string_view id) { return fmt::format("%{}%", id); }

void repoint_uploads(db::DbConnection& conn, std::string_view absorbed, std::string_view survivor, db::WallTime now) {
    auto jobs = load_upload_jobs_referencing(conn, absorbed);
    if (!jobs) {
        logger.warn("Failed to load uploads referencing an absorbed folder row", {{"error", jobs.error().message}});
        return;
    }
    for (const auto& job : *jobs) {
        auto target = upload::parse_upload_target(job.target_json);
        if (!target) {
            logger.warn("Unparseable upload target while absorbing a folder row; leaving it alone", {{"job_id", job.id}});
            continue;
        }
        std::string* parent = target->parent_folder_id();
        if (!parent || *parent != absorbed) continue;
        *parent = std::string(survivor);
        auto stored = update_upload_target_json(conn, job.id, upload::serialize_upload_target_json(*target), now);
        if (!stored)
            logger.warn("Failed to re-point upload target", {{"job_id", job.id}, {"error", stored.error().message}});
        else
            logger.info("Re-pointed upload onto the surviving folder row",
                        {{"job_id", job.id}, {"absorbed", absorbed}, {"survivor", survivor}});
    }
}

void repoint_child_mkdirs(db::DbConnection& conn, std::string_view absorbed, std::string_view survivor, db::WallTime now) {
    const std::string pattern = like_pattern(absorbed);
    auto jobs = db::lookup_rows(conn,
                                std::string("SELECT ") + db::kMutationJobColumns +
                                    " FROM mutation_jobs WHERE node_id = ? OR payload_json LIKE ? ORDER BY id ASC",
                                {absorbed, pattern}, db::read_mutation_job_row);
    if (!jobs) {
        logger.warn("Failed to load mutations referencing an absorbed folder row", {{"error", jobs.error().message}});
        return;
    }
    for (const auto& job : *jobs) {
        auto payload = parse_mutation_payload(job.payload_json);
        if (!payload) continue;
        const auto* mkdir = payload->get<MutationPayload::Mkdir>();
        if (!mkdir || mkdir->parent_id != absorbed) continue;
        const MutationPayload next{MutationPayload::Mkdir{std::string(survivor), mkdir->name, mkdir->temp_id}};
        auto updated = db::update_pending_mutation_payload(conn, job.id, "mkdir", mutation_payload_to_json(next), now);
        if (!updated)
            logger.warn("Failed to re-point child mkdir", {{"job_id", job.id}, {"error", updated.error().message}});
        else if (*updated > 0)
            logger.info("Re-pointed child mkdir onto the surviving folder row",
                        {{"job_id", job.id}, {"absorbed", absorbed}, {"survivor", survivor}});
    }
}

}  // namespace

Result<std::vector<db::UploadJob>> load_upload_jobs_referencing(db::DbConnection& conn, std::string_view id) {
    const std::string pattern = like_pattern(id);
    return db::lookup_rows(conn,
                           std::string("SELECT ") + db::kUploadJobColumns +
                               " FROM upload_jobs WHERE target_json LIKE ? ORDER BY id ASC",
                           {pattern}, db::read_upload_job_row);
}

VoidResult update_upload_target_json(db::DbConnection& conn, std::int32_t job_id, std::string_view target_json,
                                     db::WallTime now) {
    auto updated = db::exec_bound(conn, "UPDATE upload_jobs SET target_json = ?, updated_at = ? WHERE id = ?",
                                  [&](SQLite::Statement& s) {
                                      s.bind(1, std::string(target_json));
                                      s.bind(2, db::rfc3339(now));
                                      s.bind(3, job_id);
                                  });
    if (!updated) return tl::unexpected(updated.error());
    return {};
}

void absorb_folder_row(db::DbConnection& conn, std::string_view absorbed, std::string_view survivor, db::WallTime now) {
    repoint_uploads(conn, absorbed, survivor, now);
    repoint_child_mkdirs(conn, absorbed, survivor, now);
}

std::vector<std::filesystem::path> cancel_pending_mkdir_for_deleted_folder(db::DbConnection& conn,
                                                                           std::string_view local_folder_id,
                                                                           db::WallTime now) {
    const db::CallerTransaction tx(conn);
    auto removed = db::exec_changes(conn, "DELETE FROM mutation_jobs WHERE mutation_type = ? AND node_id = ?",
                                    {"mkdir", local_folder_id});
    if (!removed && tx.lost()) return {};
    if (removed && *removed > 0)
        logger.info("Cancelled pending mkdir for deleted folder",
                    {{"local_folder_id", local_folder_id}, {"cancelled", *removed}});

    auto jobs = load_upload_jobs_referencing(conn, local_folder_id);
    if (!jobs) return {};
    std::vector<std::filesystem::path> staged;
    for (const auto& job : *jobs) {
        if (!job.temp_file_path.empty()) staged.emplace_back(job.temp_file_path);
        upload::reap_dead_upload_jobs(conn, job, kParentDeletedReason, now);
        // The rollback brought the retired jobs back; their copies must stay with them.
        if (tx.lost()) return {};
    }
    return staged;
}

void remove_staged_copies(const std::vector<std::filesystem::path>& paths) {
    for (const auto& p : paths) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
}

}  // namespace quilta::mutations
