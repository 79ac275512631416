// The classes a failed step falls into, in their order, and what each leaves in the job's row
// and in the shared state.
#include "state/app_state.hpp"
#include "tests/upload/upload_fixture.hpp"
#include "upload/errors.hpp"

namespace quilta::upload::testing {
namespace {

// Checks how a failed upload step is classified and what the handler then writes. One table drives
// the main test: each case seeds a job row and the shared state, passes an error to
// handle_upload_error, and compares the row, the newest transfer history entry, the online flag,
// the billing entry and the cached upload limit. Several errors fit more than one class, so the
// table also fixes which class is tried first. A second small test covers the names given to
// renamed files.
constexpr const char* kShare = R"({"AddToShare":{"share_id":"S1","parent_folder_id":"root"}})";
constexpr const char* kUploading3 = R"({"Uploading":{"next_chunk_order":3}})";

// Builds an error as the service would report it. The status is optional because some errors must
// be recognised by their code alone.
api::GeneralError api_error(std::int64_t code, std::optional<std::uint16_t> status, std::string text) {
    return api::GeneralError::from_api(api::ZorvApiError{api::ApiError{code, std::move(text)}, status});
}

class ErrorHandlingTest : public UploadTest {
protected:
    // Writes the counters straight into the row, so a case can start just below a limit without
    // running the failures that lead there. The session id is set so that a case can show it being
    // dropped.
    std::int32_t seed(const std::string& state, std::int32_t retries, std::int32_t suffix, const std::string& name) {
        const auto id = add_upload(conn().db(), kShare, "/staged/temp_x.bin", "active", name);
        SQLite::Statement q(conn().db(),
                            "UPDATE upload_jobs SET state_json = ?, retry_count = ?, rename_suffix = ?, api_session_id = 'us-1' WHERE id = ?");
        q.bind(1, state);
        q.bind(2, retries);
        q.bind(3, suffix);
        q.bind(4, id);
        q.exec();
        return id;
    }
    std::string history_error() {
        return text("SELECT COALESCE((SELECT error_message FROM transfer_history ORDER BY id DESC LIMIT 1), '<none>')");
    }
};

TEST_F(ErrorHandlingTest, EachClassLeavesItsRowAndSideEffects) {
    // The defaults describe a plain job at chunk 3 with no retries, no rename and nobody logged
    // in, so a case names only what differs. The fields are filled by position, which makes their
    // order matter.
    struct Case {
        const char* name;
        api::GeneralError error;
        std::int32_t retries = 0, suffix = 0;
        const char* file = "a.txt";
        std::optional<UploadAuthRefresh> refresh;  // none: nobody is logged in
        std::string state_after;
        const char* category;
        std::int32_t retries_after;
        std::string history;  // the newest transfer row's error; "<none>" when none was written
        bool online_after = true;
        const char* file_after = "a.txt";
        // At 0 no chunk row is inserted. Timeouts of a chunk are limited by its own sends and not
        // by the job's retry count: after four sends the job pauses, after five it fails, and the
        // retry count stays 0 in both.
        std::int32_t chunk_sends = 0;  // sends so far of the job's one chunk still to go
        const char* state = kUploading3;  // the step that failed
    };
    const std::string rate_text = "API error 1671: Slow down";
    // Order matters where classes overlap: a 429 whose text says it timed out pauses as a network
    // failure, and a 409 that says "already exists" fails as permanent before any rename. The
    // retry limit is five: a job with 0 retries goes to Retrying with 1, while one with 4 fails on
    // its fifth failure and the row keeps 4. Rate limits leave the count as it is, so waiting for
    // the service never uses up the retries.
    const Case cases[] = {
        {"billing", api_error(1696, 402, "Out of credits"), 0, 0, "a.txt", {},
         R"({"Failed":{"reason":"API error 1696: Out of credits"}})", "failed", 0, "Billing error: Out of credits"},
        {"network", api::GeneralError("Connect failed").context("os error 113"), 2, 0, "a.txt", {},
         R"({"Paused":{"resume_from":{"Uploading":{"next_chunk_order":3}}}})", "paused", 2, "<none>", false},
        {"rate limit code keeps the count", api_error(1671, std::nullopt, "Slow down"), 2, 0, "a.txt", {},
         R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":2,"last_error":")" + rate_text + R"("}})",
         "retrying", 2, "<none>"},
        {"429 with an unlisted code", api_error(7, 429, "Too many"), 1, 0, "a.txt", {},
         R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":1,"last_error":"API error 7: Too many"}})",
         "retrying", 1, "<none>"},
        {"429 that timed out is a network failure", api_error(7, 429, "timed out"), 0, 0, "a.txt", {},
         R"({"Paused":{"resume_from":{"Uploading":{"next_chunk_order":3}}}})", "paused", 0, "<none>", false},
        {"a chunk timed out at its fourth send", api::GeneralError("operation timed out"), 0, 0, "a.txt", {},
         R"({"Paused":{"resume_from":{"Uploading":{"next_chunk_order":3}}}})", "paused", 0, "<none>", false, "a.txt", 4},
        {"a chunk timed out at every one of its five sends", api::GeneralError("operation timed out"), 0, 0, "a.txt", {},
         R"({"Failed":{"reason":"Max retries exceeded: operation timed out"}})", "failed", 0,
         "Max retries exceeded: operation timed out", true, "a.txt", 5},
        // A completion or placement the service took and never answered spends a retry each time,
        // so one it always stalls on ends failed; one that could not even connect is an outage.
        {"a completion stalled", api::GeneralError("operation timed out"), 1, 0, "a.txt", {},
         R"({"Paused":{"resume_from":"Finishing"}})", "paused", 2, "<none>", false, "a.txt", 0, R"("Finishing")"},
        {"a completion stalled for the fifth time", api::GeneralError("operation timed out"), 4, 0, "a.txt", {},
         R"({"Failed":{"reason":"Max retries exceeded: operation timed out"}})", "failed", 4,
         "Max retries exceeded: operation timed out", true, "a.txt", 0, R"("Finishing")"},
        {"a completion that could not connect", api::GeneralError("connect error").context("operation timed out"), 4, 0, "a.txt",
         {}, R"({"Paused":{"resume_from":"Finishing"}})", "paused", 4, "<none>", false, "a.txt", 0, R"("Finishing")"},
        {"plan size before permanent", api_error(10501, 413, "Too big"), 0, 0, "a.txt", {},
         R"J({"Failed":{"reason":"File is too large to upload (exceeds account plan limit)"}})J", "failed", 0,
         "File is too large to upload (exceeds account plan limit)"},
        {"permanent", api_error(1, 404, "Gone"), 0, 0, "a.txt", {}, R"({"Failed":{"reason":"API error 1: Gone"}})", "failed", 0,
         "Non-retryable: API error 1: Gone"},
        {"permanent before rename", api_error(1, 409, "already exists"), 0, 0, "a.txt", {},
         R"({"Failed":{"reason":"API error 1: already exists"}})", "failed", 0, "Non-retryable: API error 1: already exists"},
        {"rename", api::GeneralError("Name already exists"), 0, 3, "report (3).pdf", {}, R"("Finishing")", "active", 0, "<none>",
         true, "report (4).pdf"},
        {"eleventh rename", api::GeneralError("duplicate"), 0, 10, "report (10).pdf", {},
         R"({"Failed":{"reason":"Max rename attempts exceeded"}})", "failed", 0, "Max rename attempts exceeded", true,
         "report (10).pdf"},
        {"session at the limit", api_error(10507, 400, "Expired"), 4, 0, "a.txt", {},
         R"({"Failed":{"reason":"Max retries exceeded (session invalid): API error 10507: Expired"}})", "failed", 4,
         "Max retries exceeded (session invalid): API error 10507: Expired"},
        {"session below the limit", api::GeneralError("upload session not found"), 0, 0, "a.txt", {}, R"("CreatingSession")",
         "active", 1, "<none>"},
        {"staged copy gone", api::GeneralError("Temp file not found at /s/x: No such file or directory"), 0, 0, "a.txt", {},
         R"({"Failed":{"reason":"Temp file missing"}})", "failed", 0, "Temp file missing"},
        {"retry", api::GeneralError("boom"), 0, 0, "a.txt", {},
         R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":1,"last_error":"boom"}})", "retrying", 1,
         "<none>"},
        {"fifth failure", api::GeneralError("boom"), 4, 0, "a.txt", {}, R"({"Failed":{"reason":"Max retries exceeded: boom"}})",
         "failed", 4, "Max retries exceeded: boom"},
        {"auth refreshed", api_error(10008, 401, "Unauthorized"), 0, 0, "a.txt", UploadAuthRefresh::Refreshed, kUploading3, "active",
         0, "<none>"},
        {"auth not refreshable", api_error(10011, 401, "Unauthorized"), 0, 0, "a.txt", UploadAuthRefresh::NotPossible,
         R"({"Failed":{"reason":"Authentication expired"}})", "failed", 0, "<none>"},
        {"auth logged out", api_error(10008, 401, "Unauthorized"), 0, 0, "a.txt", {},
         R"({"Failed":{"reason":"Authentication expired"}})", "failed", 0, "<none>"},
        {"auth refresh failed for now: classified on", api_error(10008, 401, "Unauthorized"), 1, 0, "a.txt",
         UploadAuthRefresh::Transient,
         R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":2,"last_error":"API error 10008: Unauthorized"}})",
         "retrying", 2, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database and one app state, so rows, billing entries, the online
        // flag and the login are reset first; otherwise one case's outcome would leak into the
        // next.
        exec("DELETE FROM upload_jobs");
        exec("DELETE FROM transfer_history");
        app->container_state.clear_container_state();
        app->connectivity->online.store(true);
        app->clear_auth_session();
        // The swap happens only if the current session equals the expected one, here none, so it
        // relies on the session having been cleared just before.
        if (c.refresh)
            app->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", clock->wall_now(), "u", "e", "r"});
        const auto outcome = c.refresh.value_or(UploadAuthRefresh::NotPossible);
        // Replaces the real refresh with a fixed outcome. The handler must ask with the token of
        // the session installed above, so any other token fails the case.
        processor.app.services.refresh_auth = [outcome](std::string token) -> rt::Task<UploadAuthRefresh> {
            EXPECT_EQ(token, "tok");
            co_return outcome;
        };
        // A limit is cached for the job's share in each case, so the check further down can tell
        // an error that drops it from one that leaves it.
        app->cache_upload_limits("S1", 10, 5);
        const auto id = seed(c.state, c.retries, c.suffix, c.file);
        if (c.chunk_sends > 0) {
            // The row has order 3, the same as the cursor in the default state, and is failed, so
            // it still counts as a chunk to send.
            exec("INSERT INTO upload_chunks (job_id, chunk_order, offset_bytes, size_bytes, state, attempts, updated_at) VALUES (" +
                 std::to_string(id) + ", 3, 0, 5, 'failed', " + std::to_string(c.chunk_sends) + ", 'u')");
        }
        auto state = parse_upload_state(c.state);
        // The state that failed is passed beside the row, because the handler needs it to record
        // where a paused or retrying job resumes.
        rt::block_on(handle_upload_error(processor, job(id), *state, c.error));

        const auto after = job(id);
        EXPECT_EQ(after.state_json, c.state_after);
        EXPECT_EQ(after.status_category, c.category);
        EXPECT_EQ(after.retry_count, c.retries_after);
        EXPECT_EQ(after.file_name, c.file_after);
        EXPECT_EQ(history_error(), c.history);
        EXPECT_EQ(app->connectivity->online.load(), c.online_after);
        // The checks from here on are tied to case names. Renaming a case in the table without
        // changing it here would make its extra checks fail or be skipped.
        const bool billing = std::string(c.name) == "billing";
        const auto entry = app->container_state.get_billing_error({state::ContainerKey::Kind::Share, "S1"});
        EXPECT_EQ(entry.has_value(), billing);
        if (billing && entry) {
            EXPECT_EQ(entry->kind, state::BillingErrorKind::CreditLimitExceeded);
            EXPECT_EQ(entry->message, "Out of credits");
        }
        // Only the plan size error drops the cached limit, since it shows that the limit no longer
        // matches the account; the other cases keep it.
        EXPECT_EQ(app->cached_upload_max_size("S1").has_value(), std::string(c.name) != "plan size before permanent");
        if (std::string(c.name) == "rename") {
            // The suffix goes from 3 to 4 and the name from "report (3).pdf" to "report (4).pdf",
            // so the new number replaces the old one. At 10 the next clash fails the job and
            // leaves the name alone.
            EXPECT_EQ(after.rename_suffix, 4);
        }
        if (std::string(c.name) == "session below the limit") {
            // The seeded id must be gone, because the job returns to CreatingSession and the
            // service no longer knows the old session.
            EXPECT_EQ(after.api_session_id, std::optional<std::string>(""));
        }
    }
}

// Only the last dot counts, so "archive.tar.gz" becomes "archive.tar (1).gz". A dot in first place
// is no extension, so ".env" gets its number at the end, like a name without a dot. A suffix of 0
// returns the name unchanged.
TEST(RenameSuffix, GoesBeforeTheLastDotUnlessTheNameStartsWithIt) {
    EXPECT_EQ(with_rename_suffix("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(with_rename_suffix("archive.tar.gz", 1), "archive.tar (1).gz");
    EXPECT_EQ(with_rename_suffix("README", 2), "README (2)");
    EXPECT_EQ(with_rename_suffix(".env", 2), ".env (2)");
    EXPECT_EQ(with_rename_suffix("report.pdf", 0), "report.pdf");
}

}  // namespace
}  // namespace quilta::upload::testing
