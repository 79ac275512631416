#include "upload/steps.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/upload_chunk.hpp"
#include "json/time.hpp"
#include "quilta/api/endpoints/account.hpp"
#include "quilta/api/endpoints/upload.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"
#include "stored/upload_limits.hpp"
#include "upload/chunks.hpp"
#include "upload/recovery.hpp"
#include "upload/support.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::steps");

Result<UploadTarget> read_target(const db::UploadJob& job) {
    auto target = parse_upload_target(job.target_json);
    if (!target) return fail(fmt::format("Failed to parse target_json: {}", target.error().message));
    return target;
}

// Whole seconds since the job was queued; none when created_at does not read.
std::optional<std::int64_t> age_secs(const state::AppState& app, const db::UploadJob& job) {
    const auto created = quilta::parse_rfc3339(job.created_at);
    if (!created) return std::nullopt;
    const auto when = created->time_point();
    if (!when) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(app.clock().wall_now() - *when).count();
}

// A replace target that names the file by its local temporary id (a file carried into another
// container before the service's copy there was listed): once the listing gave its row a server
// id, the job names that, here and in its row. None while the row has none yet.
Result<bool> replaced_file_on_server(const UploadProcessor& processor, db::UploadJob& job, const UploadTarget& target) {
    const auto* ws = target.get<UploadTarget::ReplaceInWorkspace>();
    const auto* sh = target.get<UploadTarget::ReplaceInShare>();
    const std::string* file_id = ws ? &ws->file_id : sh ? &sh->file_id : nullptr;
    if (!file_id || !file_id->starts_with("temp_")) return true;
    auto conn = processor.state().get_db_connection();
    if (!conn) return fail("No DB connection for the replaced file's server id");
    std::optional<std::string> server_id;
    if (ws) {
        auto row = db::load_workspace_file_by_file_id(*conn, *file_id);
        if (!row) return tl::unexpected(row.error());
        server_id = row->server_file_id;
    } else {
        auto row = db::load_share_file_by_file_id(*conn, *file_id);
        if (!row) return tl::unexpected(row.error());
        server_id = row->server_file_id;
    }
    if (!server_id || server_id->empty()) return false;
    UploadTarget named;
    if (ws) named.value = UploadTarget::ReplaceInWorkspace{ws->workspace_id, *server_id};
    else named.value = UploadTarget::ReplaceInShare{sh->share_id, *server_id};
    job.target_json = serialize_upload_target_json(named);
    if (auto stored = db::update_upload_job_target(*conn, job.id, job.target_json, processor.state().clock().wall_now()); !stored)
        return tl::unexpected(stored.error());
    return true;
}

// Whether the file can go to its folder: a replace target once the file has a server id, an add
// target once its folder has one.
Result<bool> parent_on_server(const UploadProcessor& processor, db::UploadJob& job) {
    auto target = read_target(job);
    if (!target) return tl::unexpected(target.error());
    if (!target->parent_folder_id()) return replaced_file_on_server(processor, job, *target);
    auto parent = resolve_upload_parent_folder(processor.state(), *target);
    if (!parent) return tl::unexpected(parent.error());
    return parent->has_value();
}

StepResult step_result(VoidResult r) {
    if (!r) return step_error(r.error());
    return {};
}

// The replaces of the same file that will still run, before and after this job; none for an add
// and for a job whose placement has begun.
Result<db::LiveNeighbours> edits_around(const UploadProcessor& processor, const db::UploadJob& job) {
    auto target = parse_upload_target(job.target_json);
    if (!target || target->parent_folder_id()) return db::LiveNeighbours{};
    auto conn = processor.state().get_db_connection();
    if (!conn) return fail("No DB connection for the file's queued edits");
    auto placement = db::load_upload_placement(*conn, job.id);
    if (!placement) return tl::unexpected(placement.error());
    if (*placement) return db::LiveNeighbours{};
    return db::load_live_upload_neighbours(*conn, job.target_json, job.id);
}

}  // namespace

rt::Task<Result<EditTurn>> take_edit_turn(const UploadProcessor& processor, const db::UploadJob& job) {
    auto around = edits_around(processor, job);
    if (!around) co_return tl::unexpected(around.error());
    if (around->later) {
        logger.info("A later edit of this file is queued; this upload is superseded and not placed", {{"job_id", job.id}});
        record_upload_transfer_history(processor, job, "skipped", "Superseded by a later edit");
        auto cleanup = processor.cleanup(processor, job, std::nullopt);
        auto cleaned = co_await std::move(cleanup);
        if (!cleaned) co_return tl::unexpected(cleaned.error());
        co_return EditTurn::Superseded;
    }
    co_return around->earlier ? EditTurn::Waits : EditTurn::Ready;
}

rt::Task<StepResult> run_pending_step(const UploadProcessor& processor, db::UploadJob job) {
    {
        // A later edit of the file makes this one's bytes stale before any is sent.
        auto turn = take_edit_turn(processor, job);
        auto taken = co_await std::move(turn);
        if (!taken) co_return step_error(taken.error());
        if (*taken == EditTurn::Superseded) co_return StepResult{};
    }
    auto ready = parent_on_server(processor, job);
    if (!ready) co_return step_error(ready.error());
    if (!*ready) {
        logger.debug("Upload target parent folder not yet on server, staying in Pending", {{"job_id", job.id}});
        co_return StepResult{};
    }
    if (auto age = age_secs(processor.state(), job); age && *age < kUploadDebounce.count()) {
        logger.trace("Upload job still in debounce period", {{"job_id", job.id}, {"remaining_secs", kUploadDebounce.count() - *age}});
        co_return StepResult{};
    }
    co_return step_result(transition_upload_job_state(processor, job, {UploadState::Hashing{}}));
}

rt::Task<StepResult> run_create_session_step(const UploadProcessor& processor, db::UploadJob job) {
    auto token = processor.state().require_access_token();
    if (!token) co_return step_error(token.error());
    auto ready = parent_on_server(processor, job);
    if (!ready) co_return step_error(ready.error());
    if (!*ready) {
        logger.debug("Upload target parent folder not yet on server, deferring to Pending", {{"job_id", job.id}});
        co_return step_result(transition_upload_job_state(processor, job, {UploadState::Pending{}}));
    }
    // A session kept by the user's retry goes on with the chunks the service still holds.
    if (job.api_session_id && !job.api_session_id->empty()) {
        auto asking = api::upload_status(*token, *job.api_session_id);
        auto status = co_await std::move(asking);
        if (status) {
            logger.info("Upload session still open at the service; keeping its chunks",
                        {{"job_id", job.id}, {"upload_session_id", *job.api_session_id}});
            co_return step_result(resume_at_service_chunks(processor, job, status->session));
        }
        logger.info("Upload session no longer open at the service; opening a new one",
                    {{"job_id", job.id}, {"error", status.error().text()}});
    }
    const std::uint64_t size = job.file_size < 0 ? 0 : static_cast<std::uint64_t>(job.file_size);
    auto request = api::create_upload_session(*token, size, job.file_name, job.file_hash, "sha384", std::nullopt);
    auto created = co_await std::move(request);
    if (!created) co_return tl::unexpected(created.error().into_general());
    logger.info("Created API upload session", {{"job_id", job.id}, {"upload_session_id", created->id}});
    // The session, the chunks made due for it and the next state in one commit.
    auto store_session = [&](db::DbConnection& conn) -> VoidResult {
        auto stored = db::update_upload_job_api_session_id(conn, job.id, created->id, processor.state().clock().wall_now());
        if (!stored) return tl::unexpected(stored.error());
        auto reset = db::reset_upload_chunks_to_pending(conn, job.id, processor.state().clock().wall_now());
        if (!reset) return tl::unexpected(reset.error());
        if (*reset > 0)
            logger.info("Chunks reset to pending for the new upload session", {{"job_id", job.id}, {"reset", *reset}});
        return {};
    };
    co_return step_result(transition_upload_job_state(processor, job, {UploadState::Uploading{1}}, store_session));
}

std::string file_too_large_message(std::uint64_t file_size, std::uint64_t max_size) {
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    return fmt::format("File is too large to upload ({:.1f} GB, max {:.1f} GB)", static_cast<double>(file_size) / kGiB,
                       static_cast<double>(max_size) / kGiB);
}

namespace {

struct Limits {
    std::uint64_t max_size = 0;
    std::uint64_t chunk_size = 0;
};

api::UploadTarget limits_target(const UploadTarget& t) {
    using K = api::UploadTarget::Kind;
    if (const auto* v = t.get<UploadTarget::AddToWorkspace>()) return {K::AddToWorkspace, v->workspace_id, v->parent_folder_id};
    if (const auto* v = t.get<UploadTarget::ReplaceInWorkspace>()) return {K::ReplaceInWorkspace, v->workspace_id, v->file_id};
    if (const auto* v = t.get<UploadTarget::AddToShare>()) return {K::AddToShare, v->share_id, v->parent_folder_id};
    const auto* v = t.get<UploadTarget::ReplaceInShare>();
    return {K::ReplaceInShare, v->share_id, v->file_id};
}

std::optional<Limits> cached_limits(const state::AppState& app, const std::string& container) {
    auto max = app.cached_upload_max_size(container);
    auto chunk = app.cached_upload_chunk_size(container);
    if (!max || !chunk) return std::nullopt;
    return Limits{*max, *chunk};
}

void persist_upload_limits(const state::AppState& app, const std::string& container, const api::UploadLimitsData& l) {
    stored::persist_upload_limits(app, container, static_cast<std::int64_t>(l.size), static_cast<std::int64_t>(l.chunk_size));
}

// The limits for this job, or the failure to fetch them: it is the step's error, so that a
// refusal fails the job with the service's text and a passing fault waits out a backoff that
// counts against the job's retries, instead of the job asking again at every pass for ever.
rt::Task<tl::expected<Limits, api::GeneralError>> obtain_limits(const UploadProcessor& processor, const db::UploadJob& job,
                                                               const UploadTarget& target) {
    state::AppState& app = processor.state();
    const std::string container = upload_target_container(target).id;
    if (target.parent_folder_id()) {
        if (auto cached = cached_limits(app, container)) co_return *cached;
        auto request = api::get_upload_limits(app, limits_target(target));
        auto fetched = co_await std::move(request);
        if (!fetched) {
            logger.warn("Failed to fetch upload limits on demand, will retry", {{"error", fetched.error().text()}});
            co_return tl::unexpected(std::move(fetched.error()));
        }
        persist_upload_limits(app, container, *fetched);
        app.cache_upload_limits(container, fetched->size, fetched->chunk_size);
        co_return Limits{fetched->size, fetched->chunk_size};
    }
    auto request = api::get_upload_limits(app, limits_target(target));
    auto fetched = co_await std::move(request);
    if (fetched) {
        persist_upload_limits(app, container, *fetched);
        co_return Limits{fetched->size, fetched->chunk_size};
    }
    logger.warn("Failed to fetch update limits, falling back to cached create limits", {{"error", fetched.error().text()}});
    if (auto cached = cached_limits(app, container)) co_return *cached;
    logger.debug("Upload limits not available yet, will retry", {{"job_id", job.id}});
    co_return tl::unexpected(std::move(fetched.error()));
}

bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Whether the replaced file already holds this content at the service; the algorithm stored.
rt::Task<std::optional<std::string>> unchanged_against_remote(const UploadProcessor& processor, const UploadTarget& target,
                                                             const std::string& path, const std::string& sha384) {
    const auto* ws = target.get<UploadTarget::ReplaceInWorkspace>();
    const auto* sh = target.get<UploadTarget::ReplaceInShare>();
    if (!ws && !sh) co_return std::nullopt;
    std::string hash, algo;
    {
        auto conn = processor.state().get_db_connection();
        if (!conn) co_return std::nullopt;
        if (ws) {
            auto row = db::load_workspace_file_by_file_id(*conn, ws->file_id);
            if (!row) co_return std::nullopt;
            hash = row->hash;
            algo = row->hash_algo;
        } else {
            auto row = db::load_share_file_by_file_id(*conn, sh->file_id);
            if (!row) co_return std::nullopt;
            hash = row->hash;
            algo = row->hash_algo;
        }
    }
    if (hash.empty() || algo.empty()) co_return std::nullopt;
    std::string lower = algo;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string local = sha384;
    if (lower != "sha384") {
        auto rehash = state::hash_local_file_blocking(path, lower);
        auto again = co_await std::move(rehash);
        if (!again) co_return std::nullopt;  // an algorithm not known here, or a read error: changed
        local = *again;
    }
    if (!same_digest(local, hash)) co_return std::nullopt;
    co_return algo;
}

}  // namespace

rt::Task<StepResult> run_hashing_step(const UploadProcessor& processor, db::UploadJob job) {
    state::AppState& app = processor.state();
    const std::string path = job.temp_file_path;
    // Only a copy that is gone is "not found" (failed at once); any other failure to read it is
    // retried like a passing fault.
    auto stat_task = rt::run_blocking([path]() -> tl::expected<std::uint64_t, std::pair<bool, std::string>> {
        std::error_code ec;
        const auto size = std::filesystem::file_size(std::filesystem::path(path), ec);
        if (ec) return tl::unexpected(std::pair{ec == std::errc::no_such_file_or_directory, ec.message()});
        return size;
    });
    auto stat = co_await std::move(stat_task);
    if (!stat && stat.error().first) co_return step_error(fmt::format("Temp file not found at {}: {}", path, stat.error().second));
    if (!stat) co_return step_error(fmt::format("Failed to read temp file {}: {}", path, stat.error().second));
    const std::uint64_t size = *stat;

    auto target = read_target(job);
    if (!target) co_return step_error(target.error());
    auto limits_task = obtain_limits(processor, job, *target);
    auto limits = co_await std::move(limits_task);
    if (!limits) co_return tl::unexpected(std::move(limits.error()));

    if (size > limits->max_size) {
        const std::string message = file_too_large_message(size, limits->max_size);
        logger.warn("Upload rejected: file exceeds maximum size", {{"job_id", job.id}, {"file_name", job.file_name}, {"file_size", size}});
        // The cached limits may be those of an old plan: the next attempt asks the service again.
        app.forget_upload_job_tracking(upload_target_container(*target).id);
        record_upload_transfer_history(processor, job, "failed", message);
        (void)transition_upload_job_state(processor, job, {UploadState::Failed{message}});
        co_return StepResult{};
    }

    // The chunks' digests are made in the same pass, on other cores, for the chunk stage.
    auto hashing = rt::run_blocking([path, chunk_size = limits->chunk_size] { return hash_copy_and_chunks(path, chunk_size); });
    auto digests = co_await std::move(hashing);
    if (!digests) {
        const std::string& e = digests.error();
        if (e.starts_with("open: ")) co_return step_error("Failed to open temp file for hashing: " + e.substr(6));
        co_return step_error(e);
    }
    const std::string* digest = &digests->file;
    if (limits->chunk_size == 0) co_return step_error(fmt::format("Cannot plan chunks with chunk_size {}", limits->chunk_size));
    const auto total_chunks = static_cast<std::int32_t>((size + limits->chunk_size - 1) / limits->chunk_size);
    logger.info("File hashed", {{"job_id", job.id}, {"sha384", *digest}, {"file_size", size}, {"total_chunks", total_chunks},
                                {"chunk_size", limits->chunk_size}});

    // While an earlier edit of the file is still to be placed, the service's content is about to
    // change: these bytes go up even when they are the content it holds now.
    auto around = edits_around(processor, job);
    if (!around) co_return step_error(around.error());
    std::optional<std::string> unchanged;
    if (!around->earlier) {
        auto check = unchanged_against_remote(processor, *target, path, *digest);
        unchanged = co_await std::move(check);
    }
    if (const auto& algo = unchanged) {
        logger.info("Skipping upload: content unchanged (hash matches remote)",
                    {{"job_id", job.id}, {"file_name", job.file_name}, {"hash_algo", *algo}});
        record_upload_transfer_history(processor, job, "skipped", "Content unchanged");
        auto cleanup = processor.cleanup(processor, job, std::nullopt);
        auto cleaned = co_await std::move(cleanup);
        // The service already holds these bytes: the file is in sync as it is.
        if (cleaned) complete_replaced_file(processor, *target);
        co_return step_result(std::move(cleaned));
    }

    const auto file_size = static_cast<std::int64_t>(size);
    const auto chunk_size = static_cast<std::int64_t>(limits->chunk_size);
    // The facts, the plan and the next state in one commit.
    auto write_plan = [&](db::DbConnection& conn) -> VoidResult {
        // A kept session holds chunks of the old plan: with another chunk size it cannot go on.
        if (job.api_session_id && !job.api_session_id->empty() && job.chunk_size != chunk_size) {
            auto dropped = db::update_upload_job_api_session_id(conn, job.id, "", app.clock().wall_now());
            if (!dropped) return tl::unexpected(dropped.error());
        }
        auto updated = db::update_upload_job_file_facts(conn, job.id, *digest, file_size, total_chunks, chunk_size,
                                                        app.clock().wall_now());
        if (!updated) return tl::unexpected(updated.error());
        auto planned = db::plan_upload_chunks(conn, job.id, file_size, chunk_size, app.clock().wall_now());
        if (!planned) return tl::unexpected(planned.error());
        logger.debug("Chunk plan written", {{"job_id", job.id}, {"planned", *planned}});
        return {};
    };
    auto moved = transition_upload_job_state(processor, job, {UploadState::CreatingSession{}}, write_plan);
    if (!moved) co_return step_error(moved.error());
    if (processor.chunk_digests) processor.chunk_digests->remember(job.id, *digest, chunk_size, std::move(digests->chunks));
    co_return StepResult{};
}

}  // namespace quilta::upload
