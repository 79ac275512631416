/*
 * Turns the error of a failed upload step into the job's next state. handle_upload_error tests the
 * error against a fixed sequence of classes, by API code first and by message text where no code
 * settles it, and the first class that settles the error ends the handling. The order therefore
 * carries meaning: moving a class changes what happens to errors that fit two of them. Outcomes
 * reach the rest of the program through the job's row, the transfer history and the shared app
 * state, since nothing is returned.
 */
#include "upload/errors.hpp"

#include <array>

#include <fmt/format.h>

#include "base/log.hpp"
#include "authorization/session.hpp"
#include "db/helpers/upload_chunk.hpp"
#include "state/app_state.hpp"
#include "upload/insert.hpp"
#include "upload/support.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::errors");

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Ends a job for good. The reason is kept in the Failed state and the history text goes to the
// transfer history, so the two may differ, as they do for permanent errors. A failed transition is
// dropped, in keeping with the handler never reporting an error of its own.
void fail_job(const UploadProcessor& processor, const db::UploadJob& job, const std::string& reason,
              const std::string& history) {
    record_upload_transfer_history(processor, job, "failed", history);
    (void)transition_upload_job_state(processor, job, {UploadState::Failed{reason}});
}

// Wraps a copy of the failed step inside Retrying, so the state still says which step to go back
// to. The count is stored as given; raising it is the caller's decision, and the rate limit class
// passes it unraised.
UploadState retrying(const UploadState& state, std::int32_t count, std::string last_error) {
    return {UploadState::Retrying{NestedUploadState(clone_upload_state(state)), count, std::move(last_error)}};
}

}  // namespace

bool is_network_error_text(std::string_view text) {
    // The search is case-sensitive, which is why "connection refused" is listed in two spellings.
    // A match anywhere in the message is enough.
    static constexpr std::array<std::string_view, 10> kTexts{
        "connection refused", "Connection refused",      "dns error",       "timed out",    "connect error",
        "network is unreachable", "No route to host", "os error 101", "os error 111", "os error 113"};
    for (auto t : kTexts)
        if (contains(text, t)) return true;
    return false;
}

bool is_conflict_error_text(std::string_view text) {
    return contains(text, "already exists") || contains(text, "duplicate") || contains(text, "conflict");
}

// The last test accepts "session" and "not valid" apart from each other, so "session abc is not
// valid" counts although none of the fixed phrases occurs in it.
bool is_session_error_text(std::string_view text) {
    return contains(text, "session expired") || contains(text, "session not found") || contains(text, "invalid session") ||
           (contains(text, "session") && contains(text, "not valid"));
}

std::string with_rename_suffix(std::string_view name, std::int32_t n) {
    if (n == 0) return std::string(name);
    const auto dot = name.rfind('.');
    // Only the last dot starts the extension, so "a.tar.gz" with 2 becomes "a.tar (2).gz". A
    // leading dot does not count as one: ".env" becomes ".env (2)", not " (2).env".
    if (dot != std::string_view::npos && dot > 0)
        return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
    return fmt::format("{} ({})", name, n);
}

rt::Task<void> handle_upload_error(const UploadProcessor& processor, db::UploadJob job, UploadState state,
                                   api::GeneralError error) {
    state::AppState& app = processor.state();
    const std::string text = error.text();
    logger.warn("Upload step error", {{"job_id", job.id}, {"state", upload_state_log_form(state)}, {"error", text}});
    const api::ZorvApiError* api_error = error.api_error();
    // Stays 0 for errors that did not come from the API, so each test of the code is paired with a
    // test of api_error.
    const std::int64_t code = api_error ? api_error->api_error.code : 0;
    // May fail to parse. Only the billing and plan size classes use it, and both still fail the
    // job when there is no target, skipping just the container's update.
    auto target = parse_upload_target(job.target_json);

    // 1. Billing.
    if (api_error) {
        if (auto kind = state::billing_error_kind_from_code(code)) {
            logger.warn("Upload failed due to billing error", {{"job_id", job.id}, {"kind", state::billing_error_kind_name(*kind)}});
            if (target)
                app.container_state.set_container_billing_error(upload_target_container(*target),
                                                                state::BillingError{*kind, api_error->api_error.text});
            record_upload_transfer_history(processor, job, "failed", "Billing error: " + api_error->api_error.text);
            (void)transition_upload_job_state(processor, job, {UploadState::Failed{text}});
            co_return;
        }
    }

    // 2. Authentication: a refreshed token retries the same step at a later pass.
    if (api_error && api::is_auth_failure_code(code)) {
        logger.warn("Upload failed due to auth error, attempting token refresh", {{"job_id", job.id}});
        std::string token;
        // Without a session the token stays empty, no refresh is tried, and the outcome remains
        // NotPossible, which fails the job below.
        if (auto session = app.get_auth_session()) token = session->access_token;
        UploadAuthRefresh outcome = UploadAuthRefresh::NotPossible;
        if (processor.app.services.refresh_auth && !token.empty()) {
            auto refresh = processor.app.services.refresh_auth(token);
            outcome = co_await std::move(refresh);
        }
        // The job's state and retry count are left as they are, so the step that failed is still
        // the current one.
        if (outcome == UploadAuthRefresh::Refreshed) {
            logger.info("Token refreshed, upload will retry next cycle", {{"job_id", job.id}});
            co_return;
        }
        // An outcome that is neither of these two does not end here: the error goes on to the
        // classes below.
        if (outcome == UploadAuthRefresh::NotPossible) {
            (void)transition_upload_job_state(processor, job, {UploadState::Failed{"Authentication expired"}});
            co_return;
        }
    }

    // 3. Network. A chunk that times out at every send is the service's stall, not an outage:
    // it ends as a failure once it has been sent as often as a job is retried.
    if (is_network_error_text(text)) {
        if (state.is<UploadState::Uploading>() && contains(text, "timed out")) {
            std::int64_t sends = 0;
            // Takes the highest attempt count among the job's unsent chunks. Without a connection
            // it stays 0, and a job with a positive retry limit is paused instead of failed.
            if (auto conn = app.get_db_connection()) sends = db::max_unsent_upload_chunk_attempts(*conn, job.id);
            if (sends >= job.max_retries) {
                logger.error("A chunk timed out at every send, marking as failed", {{"job_id", job.id}, {"sends", sends}});
                const std::string reason = "Max retries exceeded: " + text;
                fail_job(processor, job, reason, reason);
                co_return;
            }
        }
        // The same for the completion and the placement: the service took the connection and never
        // answered. Each such stall spends a retry, so one it always stalls on ends as a failure.
        if (state.is<UploadState::Finishing>() && contains(text, "timed out") && !contains(text, "connect error")) {
            // With max_retries 3, a stall at retry_count 1 gives 2 and the job is paused; at
            // retry_count 2 it gives 3 and the job fails. A timeout while connecting is kept out
            // of this branch, because the service was never reached, and so spends no retry.
            const std::int32_t n = job.retry_count + 1;
            if (n >= job.max_retries) {
                logger.error("The service stalled on every completion of this upload, marking as failed",
                             {{"job_id", job.id}, {"retries", n}});
                const std::string reason = "Max retries exceeded: " + text;
                fail_job(processor, job, reason, reason);
                co_return;
            }
            // Paused carries no count, so the retry has to be written to the row here; otherwise
            // repeated stalls would never reach the limit.
            if (auto conn = app.get_db_connection()) (void)db::increment_upload_job_retry_count(*conn, job.id, app.clock().wall_now());
        }
        // Shared by the whole app, not just this job: one network error marks the connection as
        // offline. The job then keeps a copy of its interrupted step inside Paused.
        app.connectivity->online.store(false);
        auto paused = transition_upload_job_state(processor, job, {UploadState::Paused{NestedUploadState(clone_upload_state(state))}});
        if (!paused) logger.error("Failed to pause job", {{"job_id", job.id}, {"error", paused.error().message}});
        co_return;
    }

    // 4. Rate limit: requeued without spending a retry.
    if (api_error && (code == 1667 || code == 1671 || code == 10368 || api_error->http_status == std::optional<std::uint16_t>(429))) {
        // HTTP status 429 is enough by itself, so a rate limit with another code also lands here.
        // The row's retry counter is not touched.
        logger.warn("Upload rate limited — requeued, dispatch paused globally", {{"job_id", job.id}});
        (void)transition_upload_job_state(processor, job, retrying(state, job.retry_count, text));
        co_return;
    }

    // 5. Plan size: the cached limits may be an old plan's.
    if (api_error && code == 10501) {
        if (target) app.forget_upload_job_tracking(upload_target_container(*target).id);
        logger.warn("Upload rejected by API: file exceeds plan size limit", {{"job_id", job.id}, {"file_name", job.file_name}});
        const std::string reason = "File is too large to upload (exceeds account plan limit)";
        fail_job(processor, job, reason, reason);
        co_return;
    }

    // 6. Permanent.
    if (api_error && authorization::is_permanent_api_error(*api_error)) {
        // Tested before the name conflict, so an API error classed as permanent fails the job even
        // if its text says "already exists".
        logger.warn("Upload failed with non-retryable API error", {{"job_id", job.id}, {"error_code", code}});
        fail_job(processor, job, text, "Non-retryable: " + text);
        co_return;
    }

    // 7. Name conflict: placed again under "name (n).ext".
    if (is_conflict_error_text(text)) {
        // The suffix has its own limit and spends no retry. From 0 it runs through 1 to 10; the
        // next conflict gives 11, which is over kMaxConflictRenames, and the job fails.
        const std::int32_t suffix = job.rename_suffix + 1;
        if (suffix > kMaxConflictRenames) {
            logger.error("Max rename attempts exceeded", {{"job_id", job.id}});
            fail_job(processor, job, "Max rename attempts exceeded", "Max rename attempts exceeded");
            co_return;
        }
        // with_rename_suffix only adds a number, so it must start from the stripped name: given
        // "report (1).pdf" and 2 it would return "report (1) (2).pdf".
        const std::string new_name = with_rename_suffix(strip_rename_suffix(job.file_name), suffix);
        logger.info("Renaming for conflict",
                    {{"job_id", job.id}, {"old_name", job.file_name}, {"new_name", new_name}, {"suffix", suffix}});
        if (auto conn = app.get_db_connection()) {
            auto renamed = db::update_upload_job_file_name_and_suffix(*conn, job.id, new_name, suffix, app.clock().wall_now());
            // finalize_upload places a new file under the row's name, so going on to Finishing
            // without this write would ask for the taken name again.
            if (!renamed) {
                logger.error("Failed to update rename", {{"job_id", job.id}, {"error", renamed.error().message}});
                co_return;
            }
        }
        (void)transition_upload_job_state(processor, job, {UploadState::Finishing{}});
        co_return;
    }

    // 8. Session: a fresh one, at the cost of a retry.
    if ((api_error && (code == 10507 || code == 10508 || code == 103707)) || is_session_error_text(text)) {
        // Counted against the same limit as ordinary retries, so a service that rejects each new
        // session cannot keep the job going forever.
        const std::int32_t n = job.retry_count + 1;
        if (n >= job.max_retries) {
            logger.error("Max retries exceeded on session errors, marking as failed", {{"job_id", job.id}, {"retries", n}});
            const std::string reason = "Max retries exceeded (session invalid): " + text;
            fail_job(processor, job, reason, reason);
            co_return;
        }
        logger.warn("API session expired, resetting to CreatingSession",
                    {{"job_id", job.id}, {"retry_count", n}, {"max_retries", job.max_retries}});
        // The old session id is cleared and the retry counted before the state changes, so the
        // step that creates a session starts from an updated row.
        if (auto conn = app.get_db_connection()) {
            (void)db::increment_upload_job_retry_count(*conn, job.id, app.clock().wall_now());
            (void)db::update_upload_job_api_session_id(*conn, job.id, "", app.clock().wall_now());
        }
        (void)transition_upload_job_state(processor, job, {UploadState::CreatingSession{}});
        co_return;
    }

    // 9. The staged copy is gone.
    if (contains(text, "Temp file not found")) {
        // Fails at once, without spending retries, as the local bytes to send are missing.
        fail_job(processor, job, "Temp file missing", "Temp file missing");
        co_return;
    }

    // 10. Retry after a backoff.
    const std::int32_t n = job.retry_count + 1;
    // The limit counts failures, not extra tries: with max_retries 3 the failures at retry_count 0
    // and 1 are retried, and the one at 2 ends the job.
    if (n >= job.max_retries) {
        logger.error("Max retries exceeded, marking as failed", {{"job_id", job.id}, {"retries", n}});
        const std::string reason = "Max retries exceeded: " + text;
        fail_job(processor, job, reason, reason);
        co_return;
    }
    // The row's counter is what the next failure reads as job.retry_count; the count inside
    // Retrying does not replace it, so both are written.
    if (auto conn = app.get_db_connection()) (void)db::increment_upload_job_retry_count(*conn, job.id, app.clock().wall_now());
    (void)transition_upload_job_state(processor, job, retrying(state, n, text));
}

}  // namespace quilta::upload
