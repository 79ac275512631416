#include "upload/support.hpp"

#include "base/log.hpp"
#include "db/helpers/file_nodes.hpp"
#include "state/app_state.hpp"
#include "upload/state.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::support");
}

void release_pending_content(const state::AppState& app, const db::UploadJob& job, bool settled) {
    if (job.pending_hash.empty()) return;
    auto target = parse_upload_target(job.target_json);
    if (!target) return;
    const std::string* node_id = nullptr;
    bool share = false;
    if (const auto* w = target->get<UploadTarget::ReplaceInWorkspace>()) {
        node_id = &w->file_id;
    } else if (const auto* s = target->get<UploadTarget::ReplaceInShare>()) {
        node_id = &s->file_id;
        share = true;
    } else {
        return;
    }
    auto conn = app.get_db_connection();
    if (!conn) return;
    Result<std::int64_t> r = share
        ? (settled ? db::settle_share_files_pending_content(*conn, *node_id, job.pending_hash)
                   : db::clear_share_files_pending_content(*conn, *node_id, job.pending_hash))
        : (settled ? db::settle_workspace_files_pending_content(*conn, *node_id, job.pending_hash)
                   : db::clear_workspace_files_pending_content(*conn, *node_id, job.pending_hash));
    logger.debug("Released pending content version",
                 {{"job_id", job.id}, {"node_id", *node_id}, {"settled", settled}, {"rows", r ? *r : 0}});
}

}  // namespace quilta::upload
