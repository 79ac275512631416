/*
 * Lists the changes that failed to sync and puts one of them back in the queue on request. Both
 * commands work on the mutation_jobs table, where status_category 'failed' selects what is listed
 * and what may be retried. A retry resets the row to pending and then emits the sync status event.
 * The mkdir exclusion stands twice, in `retryable` for the page and in the UPDATE for the command,
 * and the two must agree.
 */
#include "commands/changes.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/checks.hpp"
#include "commands/counts.hpp"
#include "commands/sync.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/sql.hpp"
#include "ipc/dispatcher.hpp"
#include "mutations/processor.hpp"
#include "mutations/state.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::changes");

// A failed new folder took its items here with it (they are no longer tracked): sending it again
// would make an empty folder the user never sees.
bool retryable(const mutations::MutationJob& job) { return job.mutation_type != "mkdir"; }

ipc::FailedMutationInfo failed_mutation_info(db::DbConnection& conn, mutations::MutationJob job) {
    ipc::FailedMutationInfo out;
    out.id = job.id;
    out.name = mutations::mutation_node_name(conn, job);
    out.retryable = retryable(job);
    // Stays in place when the state does not parse or holds something other than Failed.
    out.error_reason = "Unknown error";
    if (auto state = mutations::parse_mutation_state(job.state_json))
        if (const auto* failed = std::get_if<mutations::MutationState::Failed>(&state->value)) out.error_reason = failed->reason;
    // Any container type other than "share" is taken as a workspace.
    if (job.container_type == "share") out.share_id = job.container_id;
    else out.workspace_id = job.container_id;
    // Moved last, since the name lookup and `retryable` read the job above.
    out.mutation_type = std::move(job.mutation_type);
    out.node_type = std::move(job.node_type);
    out.created_at = std::move(job.created_at);
    out.updated_at = std::move(job.updated_at);
    return out;
}

}  // namespace

Result<ipc::FailedMutationPage> list_failed_mutations(const state::AppState& app, std::uint32_t limit, std::uint32_t offset) {
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    // A limit of 0 becomes 1, and one above the maximum becomes the maximum.
    const std::uint32_t page = std::clamp<std::uint32_t>(limit, 1, MAX_FAILED_MUTATION_PAGE);
    // Counts all failed rows, not just the page, so an offset past the end gives no entries but
    // still the full total.
    auto total = db::lookup_row(*conn, "SELECT COUNT(*) FROM mutation_jobs WHERE status_category = 'failed'", {},
                                [](SQLite::Statement& s) { return s.getColumn(0).getInt64(); });
    if (!total) return tl::unexpected(total.error());
    // The id settles ties in updated_at; without it, rows with the same time could change places
    // between two pages.
    auto jobs = db::lookup_rows(*conn,
                                std::string("SELECT ") + db::kMutationJobColumns +
                                    " FROM mutation_jobs WHERE status_category = 'failed' "
                                    "ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?",
                                {std::to_string(page), std::to_string(offset)}, db::read_mutation_job_row);
    if (!jobs) return tl::unexpected(jobs.error());
    ipc::FailedMutationPage out;
    out.total = saturate_u32(total->value_or(0));
    out.offset = offset;
    out.entries.reserve(jobs->size());
    for (auto& job : *jobs) out.entries.push_back(failed_mutation_info(*conn, std::move(job)));
    return out;
}

VoidResult retry_mutation(state::AppState& app, ipc::AppHandle& shell, std::int32_t job_id) {
    {
        auto conn = require_connection(app);
        if (!conn) return tl::unexpected(conn.error());
        // Check and change are one statement, so two retries of the same id cannot both succeed:
        // the first makes the row 'active', and the second matches 0 rows and fails below. Both
        // counters restart at 0.
        auto changed = db::exec_changes(*conn,
                                        "UPDATE mutation_jobs SET state_json = ?, status_category = 'active', retry_count = 0, requeue_count = 0, "
                                        "updated_at = ? WHERE id = ? AND status_category = 'failed' AND mutation_type <> 'mkdir'",
                                        {std::string(db::kPendingStateJson), db::rfc3339(app.clock().wall_now()),
                                         std::to_string(job_id)});
        if (!changed) return tl::unexpected(changed.error());
        if (*changed == 0) return fail(fmt::format("No failed change with id {} that can be sent again", job_id));
    }
    emit_sync_status_changed(shell);
    logger.info("Requeued failed mutation for retry", {{"job_id", job_id}});
    return {};
}

void register_change_commands(ipc::Dispatcher& dispatcher) {
    using App = std::shared_ptr<state::AppState>;
    // Both handlers do their database work directly, without a suspension point, on the thread
    // that runs the handler.
    dispatcher.handle<ipc::cmd::ListFailedMutations, state::AppState>(
        [](ipc::CallContext, App app, std::uint32_t limit, std::uint32_t offset) -> rt::Task<Result<ipc::FailedMutationPage>> {
            co_return list_failed_mutations(*app, limit, offset);
        });
    dispatcher.handle<ipc::cmd::RetryMutation, state::AppState>(
        [](ipc::CallContext ctx, App app, std::int32_t job_id) -> rt::Task<VoidResult> {
            co_return retry_mutation(*app, ctx.app, job_id);
        });
}

}  // namespace quilta::commands
