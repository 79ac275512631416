/*
 * Works on the rows of upload_jobs whose status_category is "failed": lists them page by page,
 * puts them back in the queue, or deletes them and their staged copies. Each of these operations
 * takes its own connection and hands a database error straight back to its caller. Retries change
 * the rows first and wake the upload processor afterwards; cancels delete the rows in one
 * transaction and touch the staged files only once that has succeeded. Both end by telling the
 * shell that the sync status changed. The concurrency limit is separate: it is stored, then put
 * into the shared value in AppState, then the processor is woken.
 */
#include "commands/uploads.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "commands/checks.hpp"
#include "commands/counts.hpp"
#include "commands/sync.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "ipc/dispatcher.hpp"
#include "mutations/temp_id.hpp"
#include "state/app_state.hpp"
#include "stored/notify.hpp"
#include "upload/state.hpp"

namespace quilta::commands {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::uploads");

constexpr std::string_view kFailed = "failed";

// Takes the job by value so that its strings can be moved out. A state or target that can't be
// parsed does not drop the row: the reason stays at the fallback text, or the workspace and share
// ids stay unset, and the job can still be listed, retried or cancelled.
ipc::FailedUploadInfo failed_upload_info(db::UploadJob job) {
    ipc::FailedUploadInfo out;
    out.id = job.id;
    out.file_name = std::move(job.file_name);
    out.file_size = job.file_size;
    out.error_reason = std::string(kUnknownUploadError);
    if (auto state = upload::parse_upload_state(job.state_json)) {
        if (const auto* failed = state->get<upload::UploadState::Failed>()) out.error_reason = failed->reason;
    }
    out.created_at = std::move(job.created_at);
    out.updated_at = std::move(job.updated_at);
    if (auto target = upload::parse_upload_target(job.target_json)) {
        std::visit(
            [&](auto& t) {
                // Chosen at compile time for each alternative of the variant: one with a
                // workspace_id member fills that field, and any other must have a share_id or the
                // build fails.
                if constexpr (requires { t.workspace_id; }) out.workspace_id = std::move(t.workspace_id);
                else out.share_id = std::move(t.share_id);
            },
            target->value);
    }
    return out;
}

}  // namespace

void remove_staged_copy(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports a failure through ec instead of throwing, so cancelling many
    // jobs carries on past a file that can't be removed.
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        logger.warn("Failed to remove temp file for cancelled upload", {{"path", path}, {"error", ec.message()}});
}

// The total covers all failed rows, not just the returned page, so the caller can work out whether
// more follow: with 450 failed jobs, limit 200 and offset 400 give 50 entries and a total of 450.
// An offset past the end gives an empty page, not an error.
Result<ipc::FailedUploadPage> list_failed_uploads(const state::AppState& app, std::uint32_t limit, std::uint32_t offset) {
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    // A limit of 0 becomes 1 and a limit of 1000 becomes 200, so one request can't load the whole
    // table.
    const std::uint32_t page = std::clamp<std::uint32_t>(limit, 1, MAX_FAILED_UPLOAD_PAGE);
    auto total = db::db_try([&] {
        auto s = conn->prepare("SELECT COUNT(*) FROM upload_jobs WHERE (upload_jobs.status_category = ?)");
        s->bind(1, std::string(kFailed));
        // COUNT(*) yields exactly one row even when nothing matches, so the step's result needs no
        // check.
        s->executeStep();
        return s->getColumn(0).getInt64();
    });
    if (!total) return tl::unexpected(total.error());
    auto jobs = db::db_try([&] {
        // The id breaks ties between equal updated_at values; without it their order would be
        // unspecified, and a job could show up on two pages or on none.
        auto s = conn->prepare(std::string("SELECT ") + db::kUploadJobColumns +
                               " FROM upload_jobs WHERE (upload_jobs.status_category = ?) "
                               "ORDER BY upload_jobs.updated_at DESC, upload_jobs.id DESC LIMIT ? OFFSET ?");
        s->bind(1, std::string(kFailed));
        s->bind(2, static_cast<std::int64_t>(page));
        s->bind(3, static_cast<std::int64_t>(offset));
        return db::collect_rows<db::UploadJob>(*s, db::read_upload_job_row);
    });
    if (!jobs) return tl::unexpected(jobs.error());
    ipc::FailedUploadPage out;
    out.total = saturate_u32(*total);
    out.offset = offset;
    out.entries.reserve(jobs->size());
    for (auto& job : *jobs) out.entries.push_back(failed_upload_info(std::move(job)));
    return out;
}

VoidResult retry_upload(state::AppState& app, ipc::AppHandle& shell, std::int32_t job_id) {
    {
        // The inner block ends the connection's lifetime before the processor is woken, so this
        // call no longer holds it when the job is picked up.
        auto conn = require_connection(app);
        if (!conn) return tl::unexpected(conn.error());
        auto changed = db::reset_failed_upload_job(*conn, job_id, app.clock().wall_now());
        if (!changed) return tl::unexpected(changed.error());
        // No row changed means the id is unknown or the job is no longer failed, for example on a
        // second click. That is an error here, and neither the wake-up nor the event follows.
        if (*changed == 0) return fail(fmt::format("No failed upload job with id {}", job_id));
    }
    app.wake_upload_processor();
    emit_sync_status_changed(shell);
    logger.info("Requeued failed upload for retry", {{"job_id", job_id}});
    return {};
}

// Having nothing to retry is a success with count 0, unlike retry_upload with an id that matches
// nothing.
Result<std::uint32_t> retry_all_failed_uploads(state::AppState& app, ipc::AppHandle& shell) {
    std::int64_t changed = 0;
    {
        auto conn = require_connection(app);
        if (!conn) return tl::unexpected(conn.error());
        auto reset = db::reset_all_failed_upload_jobs(*conn, app.clock().wall_now());
        if (!reset) return tl::unexpected(reset.error());
        changed = *reset;
    }
    app.wake_upload_processor();
    emit_sync_status_changed(shell);
    const auto count = saturate_u32(changed);
    logger.info("Requeued all failed uploads for retry", {{"count", count}});
    return count;
}

// Cancelling a job that is gone or no longer failed succeeds: no staged copy is removed, but the
// purge and both notifications still run.
VoidResult cancel_upload(state::AppState& app, ipc::AppHandle& shell, std::int32_t job_id) {
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    // Looked up and deleted in one transaction: a job a concurrent retry requeued in between stays.
    auto found = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) -> Result<std::optional<db::UploadJob>> {
        auto job = db::db_try([&]() -> std::optional<db::UploadJob> {
            auto s = c.prepare(std::string("SELECT ") + db::kUploadJobColumns +
                               " FROM upload_jobs WHERE ((upload_jobs.id = ?) AND (upload_jobs.status_category = ?)) LIMIT ?");
            s->bind(1, job_id);
            s->bind(2, std::string(kFailed));
            s->bind(3, 1);
            if (!s->executeStep()) return std::nullopt;
            return db::read_upload_job_row(*s);
        });
        // Passes on a failed query as an error and a missing row as an empty optional; the code
        // after the transaction tells the two apart.
        if (!job || !*job) return job;
        if (auto deleted = db::delete_upload_job_row(c, job_id); !deleted) return tl::unexpected(deleted.error());
        return job;
    });
    if (!found) return tl::unexpected(found.error());
    // Runs only after the transaction has succeeded: if the deletion fails, the row remains and
    // its staged copy is still there for a retry.
    if (*found) remove_staged_copy((*found)->temp_file_path);
    mutations::purge_orphaned_temp_files(*conn);
    stored::notify_filesystem_changed(app, stored::FilesystemChange{stored::FilesystemChange::FullResync{}});
    emit_sync_status_changed(shell);
    if (*found) logger.info("Cancelled failed upload", {{"job_id", job_id}});
    return {};
}

Result<std::uint32_t> cancel_all_failed_uploads(state::AppState& app, ipc::AppHandle& shell) {
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    // Loading and deleting share one transaction so that the returned jobs are exactly the deleted
    // ones. A job failing between two separate steps would lose its row while its staged copy
    // stayed on disk.
    auto jobs = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) -> Result<std::vector<db::UploadJob>> {
        auto loaded = db::load_upload_jobs_by_status(c, kFailed);
        if (!loaded) return loaded;
        if (auto deleted = db::delete_upload_jobs_by_status(c, kFailed); !deleted) return tl::unexpected(deleted.error());
        return loaded;
    });
    if (!jobs) return tl::unexpected(jobs.error());
    for (const auto& job : *jobs) remove_staged_copy(job.temp_file_path);
    mutations::purge_orphaned_temp_files(*conn);
    emit_sync_status_changed(shell);
    const auto count = saturate_u32(static_cast<std::int64_t>(jobs->size()));
    logger.info("Cancelled all failed uploads", {{"count", count}});
    return count;
}

ipc::UploadConcurrencyBounds upload_concurrency_bounds() {
    // Filled by position: minimum, maximum, default.
    return {base::kMinConcurrentUploads, base::kMaxConcurrentUploads, base::kDefaultConcurrentUploads};
}

VoidResult set_max_concurrent_uploads(state::AppState& app, std::uint32_t value) {
    // Persisted first: a value the store refused must not run until the next start either.
    if (auto stored = base::write_max_concurrent_uploads(value); !stored) return stored;
    // GetMaxConcurrentUploads reads this same value, so after a refused write it keeps reporting
    // the limit still in force.
    app.upload_concurrency->store(value);
    app.wake_upload_processor();
    logger.info("Upload concurrency changed", {{"max_concurrent", value}});
    return {};
}

// The handlers take the AppState pointer by value, so a coroutine's frame shares ownership and the
// state outlives the call. None of the coroutines awaits anything: the database and file work runs
// to its end in one go.
void register_upload_commands(ipc::Dispatcher& dispatcher) {
    using App = std::shared_ptr<state::AppState>;
    dispatcher.handle<ipc::cmd::ListFailedUploads, state::AppState>(
        [](ipc::CallContext, App app, std::uint32_t limit, std::uint32_t offset) -> rt::Task<Result<ipc::FailedUploadPage>> {
            co_return list_failed_uploads(*app, limit, offset);
        });
    dispatcher.handle<ipc::cmd::RetryUpload, state::AppState>(
        [](ipc::CallContext ctx, App app, std::int32_t job_id) -> rt::Task<VoidResult> {
            co_return retry_upload(*app, ctx.app, job_id);
        });
    dispatcher.handle<ipc::cmd::RetryAllFailedUploads, state::AppState>(
        [](ipc::CallContext ctx, App app) -> rt::Task<Result<std::uint32_t>> { co_return retry_all_failed_uploads(*app, ctx.app); });
    dispatcher.handle<ipc::cmd::CancelUpload, state::AppState>(
        [](ipc::CallContext ctx, App app, std::int32_t job_id) -> rt::Task<VoidResult> {
            co_return cancel_upload(*app, ctx.app, job_id);
        });
    dispatcher.handle<ipc::cmd::CancelAllFailedUploads, state::AppState>(
        [](ipc::CallContext ctx, App app) -> rt::Task<Result<std::uint32_t>> { co_return cancel_all_failed_uploads(*app, ctx.app); });
    dispatcher.handle<ipc::cmd::GetMaxConcurrentUploads, state::AppState>(
        [](const ipc::CallContext&, App app) -> std::uint32_t { return app->upload_concurrency->load(); });
    dispatcher.handle<ipc::cmd::GetMaxConcurrentUploadsBounds>([](const ipc::CallContext&) { return upload_concurrency_bounds(); });
    dispatcher.handle<ipc::cmd::SetMaxConcurrentUploads, state::AppState>(
        [](const ipc::CallContext&, App app, std::uint32_t value) { return set_max_concurrent_uploads(*app, value); });
}

}  // namespace quilta::commands
