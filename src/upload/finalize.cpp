#include "upload/finalize.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud_filter/connection.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "quilta/api/endpoints/upload.hpp"
#include "quilta/storage/folder_list.hpp"
#include "quilta/storage/operations.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"
#include "upload/conflict.hpp"
#include "upload/support.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::finalize");

constexpr int kSettleAttempts = 3;

bool is_add(const UploadTarget& t) { return t.parent_folder_id() != nullptr; }

storage::ContainerRef container_ref(const UploadTarget& t) {
    auto key = upload_target_container(t);
    return key.kind == state::ContainerKey::Kind::Share ? storage::ContainerRef::share(key.id)
                                                        : storage::ContainerRef::workspace(key.id);
}

// The organisation whose credits a placement in this container uses.
std::optional<std::string> container_org(db::DbConnection& conn, const UploadTarget& target) {
    auto org_of_workspace = [&](const std::string& workspace_id) -> std::optional<std::string> {
        auto ws = db::load_workspace_by_id(conn, workspace_id);
        if (!ws) return std::nullopt;
        auto org = db::load_org_for_workspace(conn, *ws);
        if (!org) return std::nullopt;
        return org->org_id;
    };
    auto key = upload_target_container(target);
    if (key.kind == state::ContainerKey::Kind::Workspace) return org_of_workspace(key.id);
    auto share = db::load_share_by_id(conn, key.id);
    if (!share) return std::nullopt;
    if (share->parent_workspace) return org_of_workspace(*share->parent_workspace);
    return share->parent_org;
}

void remove_staged_copy(const db::UploadJob& job) {
    std::error_code ec;
    const std::filesystem::path path(job.temp_file_path);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
    if (!std::filesystem::remove(path, ec) && ec)
        logger.warn("Failed to remove temp file after completion",
                    {{"job_id", job.id}, {"path", job.temp_file_path}, {"error", ec.message()}});
}

// The job's row goes with the history of its upload, inside the caller's transaction. A history
// that cannot be written does not keep the row: it is warned of, as the upload's other history is.
VoidResult delete_placed_job(const UploadProcessor& processor, db::DbConnection& conn, const db::UploadJob& job) {
    auto history = upload_transfer_history_row(processor, job, "completed");
    if (auto deleted = delete_upload_job(conn, job.id); !deleted) return deleted;
    const db::CallerTransaction held(conn);
    if (auto inserted = db::insert_transfer_history(std::move(history), conn); !inserted) {
        if (held.lost()) return tl::unexpected(inserted.error());
        logger.warn("Failed to insert transfer history", {{"error", inserted.error().message}});
    }
    return {};
}

// Writes that go in the same transaction as a temporary row's resolution.
using AlsoWrites = std::function<VoidResult(db::DbConnection&)>;

// The placed file's side records, once its job row and its history are written.
rt::Task<void> after_placement(const UploadProcessor& processor, const db::UploadJob& job, const UploadTarget& target,
                               const std::string& real_id, const std::optional<std::string>& parent, bool settled) {
    if (processor.app.emit) processor.app.emit("transfer-history-changed");
    // The row holds the placed bytes' hash only when this job's stamp settled; a later edit's
    // stamp means the file has moved on and its own upload will tell.
    if (!is_add(target) && settled) complete_replaced_file(processor, target);
    const auto& services = processor.app.services;
    if (is_add(target) && parent && services.reconcile_placement) {
        if (auto temp_id = upload_temp_id(job.temp_file_path)) {
            if (auto conn = processor.state().get_db_connection()) {
                const auto ref = container_ref(target);
                auto reconciled = services.reconcile_placement(*conn, ref.word(), ref.id, real_id, *temp_id, job.file_name, *parent);
                if (!reconciled)
                    logger.warn("Failed to reconcile post-placement rename/move; next sync will retry",
                                {{"job_id", job.id}, {"error", reconciled.error().message}});
            }
        }
    }
    std::optional<std::string> org;
    if (auto conn = processor.state().get_db_connection()) org = container_org(*conn, target);
    if (org && services.refresh_org_credits) {
        auto refresh = services.refresh_org_credits(*org);
        co_await std::move(refresh);
    }
}

}  // namespace

VoidResult delete_upload_job(db::DbConnection& conn, std::int32_t job_id) {
    auto deleted = db::delete_upload_job_row(conn, job_id);
    if (!deleted) return tl::unexpected(deleted.error());
    return {};
}

namespace {

// resolve_temp_row_after_upload with `also` (when given) in its transaction: one commit, and no
// state in which one of them is written without the other.
VoidResult resolve_temp_row_with(const UploadProcessor& processor, const db::UploadJob& job, db::DbConnection& conn,
                                 const std::optional<std::string>& real_id, const AlsoWrites& also) {
    const auto only_also = [&]() -> VoidResult { return also ? db::run_immediate_transaction(conn, also) : VoidResult{}; };
    const auto temp_id = upload_temp_id(job.temp_file_path);
    if (!temp_id) return only_also();
    auto target = parse_upload_target(job.target_json);
    if (!target || !is_add(*target)) return only_also();
    auto held = cloud_filter::lock_upload_delete_mutex();
    const bool share = target->get<UploadTarget::AddToShare>() != nullptr;
    const char* table = share ? "share_files" : "workspace_files";
    const auto ref = container_ref(*target);

    const auto marked = real_id ? pending_upload_deletes().take_recent(*temp_id, processor.state().clock().now())
                                : std::nullopt;
    if (marked) {
        auto raced = db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
            auto removed = db::exec_changes(c, fmt::format("DELETE FROM {} WHERE file_id = ?", table), {*temp_id});
            if (!removed) return tl::unexpected(removed.error());
            if (!processor.app.services.enqueue_delete) return fail("No mutation queue to delete the placed file");
            if (auto queued = processor.app.services.enqueue_delete(c, ref.word(), ref.id, "file", *real_id); !queued) return queued;
            return also ? also(c) : VoidResult{};
        });
        if (raced) {
            logger.info("Enqueued server delete for placeholder removed mid-upload (delete raced upload completion)",
                        {{"job_id", job.id}, {"temp_file_id", *temp_id}, {"real_file_id", *real_id},
                         {"container_type", std::string(ref.word())}});
            return {};
        }
        logger.error("Failed to enqueue server delete for placeholder removed mid-upload",
                     {{"job_id", job.id}, {"temp_file_id", *temp_id}, {"real_file_id", *real_id},
                      {"error", raced.error().message}});
        // The mark is the only record of the user's delete: put it back for the caller's next try.
        mark_pending_upload_delete(*temp_id, *marked);
        return tl::unexpected(raced.error());
    }

    const std::string refreshed = db::rfc3339(processor.state().clock().wall_now());
    bool resolved = false;
    auto written = db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        const db::CallerTransaction tx(c);
        resolved = false;
        if (!real_id) {
            auto removed = db::exec_changes(c, fmt::format("DELETE FROM {} WHERE file_id = ?", table), {*temp_id});
            if (!removed && tx.lost()) return tl::unexpected(removed.error());
            resolved = removed && *removed > 0;
        } else {
            auto dropped = db::exec_changes(c, fmt::format("DELETE FROM {} WHERE file_id = ? AND file_id <> ?", table), {*real_id, *temp_id});
            if (!dropped && tx.lost()) return tl::unexpected(dropped.error());
            auto updated = db::exec_changes(c, fmt::format("UPDATE {} SET server_file_id = ?, refreshed = ? WHERE file_id = ?", table),
                                            {*real_id, refreshed, *temp_id});
            if (!updated) {
                logger.warn("Failed to record server_file_id on temp file",
                            {{"job_id", job.id}, {"temp_file_id", *temp_id}, {"real_id", *real_id},
                             {"table", share ? "shfile" : "wsfile"}, {"error", updated.error().message}});
                return tl::unexpected(updated.error());
            }
            resolved = *updated > 0;
            if (resolved) {
                history::HistoryTarget subject;
                subject.local_id = *temp_id;
                subject.server_id = *real_id;
                (share ? subject.share_id : subject.workspace_id) = ref.id;
                history::UploadCompletedData change;
                change.server_id = *real_id;
                if (!job.file_hash.empty()) change.hash = job.file_hash;
                change.size = job.file_size;
                change.upload_job_id = job.id;
                history::record_file_history(c, subject, history::Origin::Local, change, processor.state().clock().wall_now());
                if (tx.lost()) return fail("The file's history could not be written");
            }
        }
        return also ? also(c) : VoidResult{};
    });
    if (!written) return written;
    if (!resolved) return {};
    log::Fields fields{{"job_id", job.id}, {"temp_file_id", *temp_id}};
    if (real_id) fields.push_back({"real_file_id", *real_id});
    logger.info("Resolved temp DB row after upload completion", std::move(fields));
    if (processor.app.services.notify_full_resync) processor.app.services.notify_full_resync();
    if (processor.app.services.complete_placeholder)
        processor.app.services.complete_placeholder(*temp_id, share ? CompletionKind::ShareFile : CompletionKind::WorkspaceFile);
    return {};
}

}  // namespace

VoidResult resolve_temp_row_after_upload(const UploadProcessor& processor, const db::UploadJob& job, db::DbConnection& conn,
                                         const std::optional<std::string>& real_id) {
    return resolve_temp_row_with(processor, job, conn, real_id, nullptr);
}

rt::Task<VoidResult> cleanup_upload_job(const UploadProcessor& processor, db::UploadJob job,
                                        std::optional<std::string> real_file_id) {
    if (!real_file_id) release_pending_content(processor.state(), job, false);
    {
        auto conn = processor.state().get_db_connection();
        if (!conn) co_return fail("No DB connection");
        (void)resolve_temp_row_after_upload(processor, job, *conn, real_file_id);
        if (auto deleted = delete_upload_job(*conn, job.id); !deleted) co_return tl::unexpected(deleted.error());
    }
    remove_staged_copy(job);
    logger.info("Upload job cleaned up", {{"job_id", job.id}});
    if (processor.app.emit) processor.app.emit("sync-status-changed");
    processor.wake->notify();
    co_return VoidResult{};
}

namespace {

// The job row as it stands now; none when it is gone or no longer finishing.
std::optional<db::UploadJob> still_finishing(const UploadProcessor& processor, const db::UploadJob& job) {
    auto conn = processor.state().get_db_connection();
    if (!conn) return std::nullopt;
    auto now = db::reload_upload_job(*conn, job.id);
    if (!now) return std::nullopt;
    auto state = parse_upload_state(now->state_json);
    if (!state || !state->is<UploadState::Finishing>()) return std::nullopt;
    return now;
}

// After the placement answer, with the container's lock held. Once the processor keeps the real
// id, the placement is known: the container's next placement may go (it tells this file for
// another's by that memory until the rows say so), and this job is never placed twice. Then the
// database work, so that a restart finds the job settled, and the side records last.
rt::Task<void> settle_placed(const UploadProcessor& processor, const db::UploadJob& job, const UploadTarget& target,
                             const std::string& real_id, const std::optional<std::string>& parent, rt::AsyncMutex::Guard& guard) {
    processor.placed->remember(job.id, real_id);
    guard.unlock();
    const bool settled = release_pending_content(processor.state(), job, true);
    {
        // Tried again at once: only this processor's memory knows of the placement until the row
        // is gone, and a restart before then would place the file a second time. The temporary
        // row's server id and the job row's end are one commit.
        VoidResult gone = fail("No DB connection");
        const AlsoWrites delete_job = [&](db::DbConnection& c) { return delete_placed_job(processor, c, job); };
        for (int attempt = 0; attempt < kSettleAttempts && !gone; ++attempt) {
            auto conn = processor.state().get_db_connection();
            if (!conn) continue;
            gone = resolve_temp_row_with(processor, job, *conn, real_id, delete_job);
        }
        if (!gone) {
            logger.error("Cleanup failed after successful addfile; next sync will reconcile the temp row",
                         {{"job_id", job.id}, {"error", gone.error().message}});
            co_return;
        }
    }
    processor.placed->forget(job.id);
    auto side = after_placement(processor, job, target, real_id, parent, settled);
    co_await std::move(side);
    remove_staged_copy(job);
    logger.info("Upload job cleaned up", {{"job_id", job.id}});
    if (processor.app.emit) processor.app.emit("sync-status-changed");
    processor.wake->notify();
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Whether the digest `hash` in `algo` is that of this job's bytes: its own SHA-384, the stamp it
// was queued with (in its file's algorithm), or else its staged copy hashed in `algo`. None when
// it cannot be told (no copy, an algorithm not known here).
rt::Task<std::optional<bool>> is_job_content(const db::UploadJob& job, std::string hash, std::string algo) {
    if (hash.empty() || algo.empty()) co_return std::nullopt;
    if (same_text_ignoring_case(algo, "sha384") && !job.file_hash.empty()) co_return same_text_ignoring_case(hash, job.file_hash);
    const std::string& stamp_algo = job.pending_hash_algo.empty() ? job.base_hash_algo : job.pending_hash_algo;
    if (!job.pending_hash.empty() && same_text_ignoring_case(algo, stamp_algo))
        co_return same_text_ignoring_case(hash, job.pending_hash);
    for (auto& c : algo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto hashing = state::hash_local_file_blocking(job.temp_file_path, algo);
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return std::nullopt;
    co_return same_text_ignoring_case(hash, *hashed);
}

// The file an earlier run of this placement made, if the service has it: a file of the placed
// name and size in the folder that no other row (nor another job's placement not yet in the
// rows) stands for, with this job's bytes where its digest can be compared. A folder that cannot
// be listed is an error: placing again then could make a second file.
rt::Task<Result<std::optional<std::string>>> find_earlier_placement(const UploadProcessor& processor, const db::UploadJob& job,
                                                                    const UploadTarget& target, std::string parent,
                                                                    std::string name, std::string token) {
    storage::ListingBreaker breaker;
    auto listing_task = storage::folder_list(container_ref(target), std::move(token), parent, breaker);
    auto listing = co_await std::move(listing_task);
    if (!listing) co_return fail("Failed to look for the file an earlier placement made: " + listing.error().text());
    const auto temp_id = upload_temp_id(job.temp_file_path);
    const bool share = target.get<UploadTarget::AddToShare>() != nullptr;
    for (const auto& f : listing->files) {
        if (f.is_note || f.name != name || f.size != job.file_size) continue;
        if (processor.placed->placed_by_other(f.id, job.id)) continue;
        {
            auto conn = processor.state().get_db_connection();
            if (!conn) co_return fail("No DB connection");
            const auto other = [&](const auto& row) { return row && (!temp_id || row->file_id != *temp_id); };
            if (share ? other(db::load_share_file_by_file_or_server_id(*conn, f.id))
                      : other(db::load_workspace_file_by_file_or_server_id(*conn, f.id)))
                continue;
        }
        auto compare = is_job_content(job, f.hash, f.hash_algo);
        if (co_await std::move(compare) == std::optional<bool>(false)) continue;
        co_return std::optional<std::string>(f.id);
    }
    co_return std::optional<std::string>();
}

rt::Task<StepResult> complete_session(const db::UploadJob& job, std::string token) {
    auto complete = api::upload_complete(token, *job.api_session_id);
    auto done = co_await std::move(complete);
    if (!done) co_return tl::unexpected(done.error().into_general());
    logger.info("Upload session completed", {{"job_id", job.id}});
    co_return StepResult{};
}

// Before a replace may overwrite the file, what the service holds of it: with a placement begun
// by an earlier run, these very bytes mean that placement was made (its answer was lost, or the
// program ended before the job's row went), and the job is settled instead of placed again.
// Otherwise the conflict guard decides between the overwrite and a conflicted copy.
struct ReplaceDecision {
    std::optional<std::string> placed;  // the replaced file, when the earlier placement was made
    std::optional<ConflictVerdict> conflict;
};
rt::Task<Result<ReplaceDecision>> decide_replace(const UploadProcessor& processor, const db::UploadJob& job,
                                                 const UploadTarget& target, bool placement_begun, std::string token) {
    const auto* ws = target.get<UploadTarget::ReplaceInWorkspace>();
    const std::string file_id = ws ? ws->file_id : target.get<UploadTarget::ReplaceInShare>()->file_id;
    auto read = read_replaced_content(std::move(token), target);
    const ReplacedContent remote = co_await std::move(read);
    if (placement_begun && remote && remote->hash) {
        auto compare = is_job_content(job, *remote->hash, remote->hash_algo);
        if (co_await std::move(compare) == std::optional<bool>(true)) co_return ReplaceDecision{file_id, std::nullopt};
    }
    auto check = check_replace_conflict(processor, job, target, remote);
    auto verdict = co_await std::move(check);
    if (!verdict) co_return tl::unexpected(verdict.error());
    co_return ReplaceDecision{std::nullopt, std::move(*verdict)};
}

}  // namespace

rt::Task<StepResult> finalize_upload(const UploadProcessor& processor, db::UploadJob job) {
    state::AppState& app = processor.state();
    if (!job.api_session_id) co_return step_error("No API session ID for finishing");
    auto token = app.require_access_token();
    if (!token) co_return step_error(token.error().message);
    auto target = parse_upload_target(job.target_json);
    if (!target) co_return step_error(fmt::format("Failed to parse target_json: {}", target.error().message));

    std::optional<std::string> parent;
    if (is_add(*target)) {
        auto resolved = resolve_upload_parent_folder(app, *target);
        if (!resolved) co_return step_error(resolved.error().message);
        if (!*resolved) {
            logger.debug("Upload parent server_folder_id not yet populated, deferring", {{"job_id", job.id}});
            auto moved = transition_upload_job_state(processor, job, {UploadState::Pending{}});
            if (!moved) co_return step_error(moved.error().message);
            co_return StepResult{};
        }
        parent = **resolved;
    }

    // A job that has the placement's record may be placed already (the answer was lost, or the
    // program ended before the row went): the file it made is looked for before anything is placed
    // again, and before the conflict guard, which would take this job's own bytes for a cloud edit.
    // Only this job's driver writes the record, so it is read once, before the lock.
    std::optional<db::UploadPlacement> earlier;
    {
        auto conn = app.get_db_connection();
        if (!conn) co_return step_error("No DB connection");
        auto loaded = db::load_upload_placement(*conn, job.id);
        if (!loaded) co_return step_error(loaded.error().message);
        earlier = std::move(*loaded);
    }
    const std::string session = *job.api_session_id;
    // A new file's completion places nothing, so it is sent before the container's lock is taken,
    // beside the placements of the others. A replace completes once its turn came and the conflict
    // guard let it through; a job that may be placed already completes only once its file is known
    // to be missing.
    const bool completed_before_lock = is_add(*target) && !earlier && !processor.placed->find(job.id);
    if (completed_before_lock) {
        auto complete = complete_session(job, *token);
        auto done = co_await std::move(complete);
        if (!done) co_return done;
    }

    auto lock = processor.finalize_locks->for_container(upload_target_container(*target));
    auto guard = co_await lock->lock();

    // A delete or a cancel while this job waited for the lock wins: nothing is placed.
    auto current = still_finishing(processor, job);
    if (!current) {
        logger.info("Upload job left Finishing before placement; not placing it", {{"job_id", job.id}});
        co_return StepResult{};
    }

    if (auto placed = processor.placed->find(job.id)) {
        auto settle = settle_placed(processor, *current, *target, *placed, parent, guard);
        co_await std::move(settle);
        co_return StepResult{};
    }

    {
        auto turn = take_edit_turn(processor, *current);
        auto taken = co_await std::move(turn);
        if (!taken) co_return step_error(taken.error());
        if (*taken == EditTurn::Superseded) co_return StepResult{};
        if (*taken == EditTurn::Waits) {
            logger.debug("An earlier edit of this file is still to be placed; this one waits for it", {{"job_id", job.id}});
            co_return StepResult{};
        }
    }

    std::optional<std::string> found;
    if (!is_add(*target)) {
        auto decide = decide_replace(processor, *current, *target, earlier.has_value(), *token);
        auto decision = co_await std::move(decide);
        if (!decision) co_return step_error(decision.error().message);
        if (decision->conflict) {
            auto diverted = divert_to_conflicted_copy(processor, *current, *target, *decision->conflict);
            if (!diverted) co_return step_error(diverted.error().message);
            // The service does not hold these bytes over the file: the copy's placement starts afresh.
            if (earlier) {
                if (auto conn = app.get_db_connection()) (void)db::clear_upload_placement(*conn, job.id);
            }
            co_return StepResult{};
        }
        found = std::move(decision->placed);
    } else if (earlier && parent) {
        auto look = find_earlier_placement(processor, job, *target, *parent, earlier->file_name, *token);
        auto looked = co_await std::move(look);
        if (!looked) co_return step_error(looked.error().message);
        found = std::move(*looked);
    }
    if (found) {
        logger.info("Found the file an earlier placement made; not placing it again", {{"job_id", job.id}, {"real_file_id", *found}});
        auto settle = settle_placed(processor, *current, *target, *found, parent, guard);
        co_await std::move(settle);
        co_return StepResult{};
    }

    {
        auto conn = app.get_db_connection();
        if (!conn) co_return step_error("No DB connection");
        // One statement with the test that the job is still finishing: a cancel that removed the
        // row first wins, and one that comes later finds the record and leaves the job alone.
        auto begun = db::begin_upload_placement(*conn, job.id, current->state_json, session, job.file_name,
                                                app.clock().wall_now());
        if (!begun) co_return step_error(begun.error().message);
        if (!*begun) {
            logger.info("Upload job left Finishing before placement; not placing it", {{"job_id", job.id}});
            co_return StepResult{};
        }
    }
    if (!completed_before_lock) {
        auto complete = complete_session(job, *token);
        auto done = co_await std::move(complete);
        if (!done) co_return done;
    }

    const auto ref = container_ref(*target);
    api::ApiResult<storage::AddFileResponseData> answer = tl::unexpected(api::ApiCallError(api::GeneralError("unset")));
    if (parent) {
        auto add = storage::addfile(*token, ref, *parent, job.file_name, session);
        answer = co_await std::move(add);
    } else {
        const auto* ws = target->get<UploadTarget::ReplaceInWorkspace>();
        const std::string file_id = ws ? ws->file_id : target->get<UploadTarget::ReplaceInShare>()->file_id;
        auto update = storage::update_from_upload(*token, ref, file_id, session);
        answer = co_await std::move(update);
    }
    if (!answer) {
        // The service's refusal places nothing; any other failure may have come after it acted.
        if (answer.error().is_api()) {
            if (auto conn = app.get_db_connection()) (void)db::clear_upload_placement(*conn, job.id);
        }
        co_return tl::unexpected(answer.error().into_general());
    }
    const std::string real_id = answer->node.id;
    logger.info("Placed upload into storage", {{"job_id", job.id}, {"real_file_id", real_id}});
    auto settle = settle_placed(processor, *current, *target, real_id, parent, guard);
    co_await std::move(settle);
    co_return StepResult{};
}

}  // namespace quilta::upload
