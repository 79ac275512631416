// The Pending, Hashing and CreatingSession steps on a manual clock, against the fake service.
#include <openssl/evp.h>

#include "base/log.hpp"
#include "db/helpers/upload_chunk.hpp"
#include "tests/upload/service_fixture.hpp"

namespace quilta::upload::testing {
namespace {

using namespace std::chrono_literals;
// Drives single upload steps by hand: a job row is written in a chosen state, loaded, passed to
// one step, and then read back from the database. What the step asked of the fake service, what it
// logged and which clean-ups it called for are checked beside the row. A step can return success
// without moving the job on, as when it waits or refuses a file, so the return value alone says
// little. Job ages come from the fixture's clock, so no test waits for real time.
constexpr const char* kAddRoot = R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"root"}})";
constexpr const char* kReplaceN1 = R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"n1"}})";

// Computes the expected digest directly with OpenSSL, apart from the code under test, as
// lower-case hex. EVP_Digest sets n to the digest's real length, 48 bytes for SHA-384, so only
// that part of the buffer is written out as 96 digits.
std::string digest_hex(std::string_view data, const EVP_MD* md = EVP_sha384()) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

using StepsTest = ServiceTest;

TEST_F(StepsTest, PendingWaitsOutTheDebounceAndTheParentFolder) {
    // This folder is the parent in the AddToShare case below, which has to wait in Pending even
    // though the job is an hour old.
    exec("INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, modified, restricted, "
         "dmca, locked) VALUES ('local-f', 'S1', 'r', 'F', 'root', 'v', 'c', 'm', 0, 0, 0)");
    // Files carried here from another workspace: one the listing has bound to the service's copy.
    exec("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, "
         "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, server_file_id) VALUES "
         "('temp_waits', 'W1', 'r', 'a.txt', 'W1', 'v', 'c', 'm', 1, 'h', 'md5', 't', 't', 0, 0, 0, NULL), "
         "('temp_bound', 'W1', 'r', 'b.txt', 'W1', 'v', 'c', 'm', 1, 'h', 'md5', 't', 't', 0, 0, 0, 'n9')");
    // The debounce lasts 15 seconds, and a job aged exactly 15 goes on. A creation time that can't
    // be read counts as old enough, so such a job isn't held in Pending for good. A target that is
    // still waiting keeps even an hour-old job back, while a bound file has its service id written
    // into the job's target. The last case shows that a replace in a share isn't held back by the
    // local folder's id.
    const struct {
        const char* target;
        std::chrono::seconds age;
        bool readable_created_at;
        const char* after;
        const char* message;  // logged, or empty
        const char* target_after = nullptr;  // when the step rewrites it
    } cases[] = {
        {R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"temp_waits"}})", 3600s, true, R"("Pending")",
         "Upload target parent folder not yet on server, staying in Pending"},
        {R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"temp_bound"}})", 3600s, true, R"("Hashing")", "",
         R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"n9"}})"},
        {kAddRoot, 10s, true, R"("Pending")", "Upload job still in debounce period"},
        {kAddRoot, 15s, true, R"("Hashing")", ""},
        {kAddRoot, -20s, true, R"("Pending")", "Upload job still in debounce period"},
        {kAddRoot, 0s, false, R"("Hashing")", ""},
        {R"({"AddToShare":{"share_id":"S1","parent_folder_id":"local-f"}})", 3600s, true, R"("Pending")",
         "Upload target parent folder not yet on server, staying in Pending"},
        {R"({"ReplaceInShare":{"share_id":"S1","file_id":"local-f"}})", 3600s, true, R"("Hashing")", ""},
    };
    for (const auto& c : cases) {
        const auto id = job_row(c.target, "/s/a", R"("Pending")", c.age);
        if (!c.readable_created_at) exec("UPDATE upload_jobs SET created_at = 'yesterday' WHERE id = " + std::to_string(id));
        // A new capture for each case, so the last line examined below belongs to this job.
        log::Capture capture;
        // Waiting is a success for the step, so every case must succeed; only the stored state
        // tells waiting from moving on.
        ASSERT_TRUE(run(run_pending_step(processor, job(id)))) << c.target;
        EXPECT_EQ(state_of(id), c.after) << c.target << " " << c.age.count();
        EXPECT_EQ(job(id).target_json, c.target_after ? c.target_after : c.target);
        if (*c.message) {
            EXPECT_TRUE(capture.contains(c.message)) << c.target;
        }
        // 15 seconds of debounce less an age of 10 leaves 5.
        if (c.age == 10s) {
            EXPECT_NE(capture.lines().back().find(R"("remaining_secs":5)"), std::string::npos);
        }
        // A creation time 20 seconds in the future, as after the clock was set back, lengthens the
        // wait: 15 + 20 = 35.
        if (c.age == -20s) {
            EXPECT_NE(capture.lines().back().find(R"("remaining_secs":35)"), std::string::npos);
        }
    }
    // The target is broken only in the loaded job, not in its row, so the failure comes from the
    // job value the step was handed.
    EXPECT_FALSE(run(run_pending_step(processor, [&] {
        auto j = job(1);
        j.target_json = "{";
        return j;
    }())));
}

TEST_F(StepsTest, CreatingASessionStoresItResetsTheChunksAndStartsAtChunkOne) {
    const auto id = job_row(kAddRoot, "/s/a", R"("CreatingSession")");
    // A negative size must not reach the service: the request below carries size=0. The space in
    // the name is sent as a plus sign.
    exec("UPDATE upload_jobs SET file_size = -1, file_hash = 'abc', file_name = 'my file.txt' WHERE id = 1");
    // 5 bytes in chunks of 1 give five chunks: the first three are made done and the last two stay
    // pending.
    ASSERT_TRUE(db::plan_upload_chunks(conn(), id, 5, 1));
    exec("UPDATE upload_chunks SET state = 'done', attempts = 2, last_error = 'e' WHERE chunk_order <= 3");
    exec("UPDATE upload_chunks SET attempts = 1, last_error = 'kept' WHERE chunk_order > 3");
    // Started after the set-up, so only the step's own lines are captured.
    log::Capture capture;
    auto r = run(run_create_session_step(processor, job(id)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":1}})");
    EXPECT_EQ(job(id).api_session_id, "us-1");
    EXPECT_EQ(fake->requests_to("v1.0/upload").at(0).body, "size=0&name=my+file.txt&hash=abc&hash_algo=sha384");
    {
        SQLite::Statement q(conn().db(), "SELECT group_concat(state || ':' || attempts || ':' || IFNULL(last_error, '-'), ',') "
                                         "FROM (SELECT * FROM upload_chunks ORDER BY chunk_order)");
        ASSERT_TRUE(q.executeStep());
        // The three done chunks lose their state, attempts and error, because the new session
        // holds none of their data. The two that were pending already keep their attempt and
        // error, and so the logged reset count is 3 and not 5.
        EXPECT_EQ(q.getColumn(0).getString(), "pending:0:-,pending:0:-,pending:0:-,pending:1:kept,pending:1:kept");
    }
    EXPECT_TRUE(capture.contains("Chunks reset to pending for the new upload session"));
    EXPECT_NE(api::testing::events(capture, "Chunks reset to pending for the new upload session").at(0).fields.dump().find(R"("reset":3)"),
              std::string::npos);

    // All pending: nothing to report. (The error handling drops a session it resets.)
    exec("UPDATE upload_jobs SET state_json = '\"CreatingSession\"', api_session_id = '' WHERE id = 1");
    // The first run logged the same message, so without this the check that the second run is
    // silent would fail.
    capture.clear();
    ASSERT_TRUE(run(run_create_session_step(processor, job(id))));
    EXPECT_FALSE(capture.contains("Chunks reset to pending for the new upload session"));
    EXPECT_EQ(job(id).api_session_id, "us-2");
}

TEST_F(StepsTest, CreatingASessionWaitsForTheParentAndReportsTheServiceError) {
    exec("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified, "
         "restricted, dmca, locked) VALUES ('temp_f', 'W1', 'r', 'F', 'root', 'v', 'c', 'm', 0, 0, 0)");
    // The parent folder has only its temporary row, so there is no folder yet for the session to
    // point at.
    const auto waiting = job_row(R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"temp_f"}})", "/s/a",
                                 R"("CreatingSession")");
    ASSERT_TRUE(run(run_create_session_step(processor, job(waiting))));
    // The job goes back to Pending, whose step does the waiting, and no request is sent.
    EXPECT_EQ(state_of(waiting), R"("Pending")");
    EXPECT_EQ(fake->count("v1.0/upload"), 0u);

    const auto refused = job_row(kAddRoot, "/s/a", R"("CreatingSession")");
    // The HTTP status and the code in the body are different numbers, and the error must carry
    // both.
    fake->script("v1.0/upload", fake::Script::status(403, R"({"result":false,"error":{"code":1688,"text":"over plan"}})"));
    auto r = run(run_create_session_step(processor, job(refused)));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().api_error());
    EXPECT_EQ(r.error().api_error()->api_error.code, 1688);
    EXPECT_EQ(r.error().api_error()->http_status, 403);
    // The step reports the refusal but leaves the state alone; what becomes of the job is up to
    // the caller.
    EXPECT_EQ(state_of(refused), R"("CreatingSession")");

    // Without a session the step fails on the missing token, before the service's answer could
    // matter.
    app->clear_auth_session();
    EXPECT_EQ(run(run_create_session_step(processor, job(refused))).error().text(), "No auth token available");
}

// Adds what the hashing tests share: setting the limits the fake service reports, and reading back
// the digest and chunk plan that the step stores.
class HashingTest : public ServiceTest {
protected:
    // The key is the action and the container id, as in "create/W1". The map belongs to the fake
    // service's endpoints and is therefore changed under their mutex.
    void limits(const std::string& key, std::uint64_t size, std::uint64_t chunk) {
        std::lock_guard lock(account->mutex);
        account->upload_limits[key] = {{"chunk_size", chunk}, {"size", size}, {"chunks", 100}, {"sessions", 4}, {"sessions_size_max", 1e10}};
    }
    // Reads as hash|size|total chunks|chunk size|chunk rows. The total comes from the job and the
    // last number from counting its chunk rows, so a plan that disagrees with its job shows up.
    std::string facts(std::int32_t id) {
        SQLite::Statement q(conn().db(), "SELECT file_hash || '|' || file_size || '|' || total_chunks || '|' || chunk_size || "
                                         "'|' || (SELECT COUNT(*) FROM upload_chunks WHERE job_id = upload_jobs.id) FROM upload_jobs WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() : "<gone>";
    }
};

// An empty file goes up like any other, whatever its age: hashed, with no chunk to send.
TEST_F(HashingTest, AnEmptyCopyIsHashedAndPlannedWithNoChunks) {
    limits("create/W1", 1 << 20, 4096);
    const auto empty = staged("empty", "");
    // Two ages, so that a rule treating fresh and older empty files differently would be noticed.
    for (const auto age : {30s, 61s}) {
        const auto id = job_row(kAddRoot, empty, R"("Hashing")", age);
        cleaned.clear();
        ASSERT_TRUE(run(run_hashing_step(processor, job(id))));
        EXPECT_EQ(cleaned, std::vector<std::int32_t>{}) << age.count();
        EXPECT_EQ(state_of(id), R"("CreatingSession")") << age.count();
        // The hash is the digest of no bytes, not an empty string. The limits still supply the
        // chunk size of 4096, although there are 0 chunks.
        EXPECT_EQ(facts(id), digest_hex("") + "|0|0|4096|0") << age.count();
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE status = 'skipped'"), 0);

    // Nothing was written at this path. The search anchored at position 0 checks the start of the
    // message and leaves its ending open.
    const auto gone = job_row(kAddRoot, (dir.path / "nothing").string(), R"("Hashing")");
    auto r = run(run_hashing_step(processor, job(gone)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("Temp file not found at " + (dir.path / "nothing").string() + ": ", 0), 0u) << r.error().text();
}

TEST_F(HashingTest, TheFileIsHashedPlannedAndMovedOn) {
    // 10241 bytes in chunks of 4096 are two full chunks and one of 2049 bytes, so three in all.
    const std::string content(10 * 1024 + 1, 'x');
    limits("create/W1", 1 << 20, 4096);
    const auto id = job_row(kAddRoot, staged("c", content), R"("Hashing")");
    ASSERT_TRUE(run(run_hashing_step(processor, job(id))));
    EXPECT_EQ(state_of(id), R"("CreatingSession")");
    EXPECT_EQ(facts(id), digest_hex(content) + "|10241|3|4096|3");
    EXPECT_EQ(fake->count("v1.0/upload/limits/"), 1u);
    {
        // The fetched limits are also stored in the database under the container's id, with 1 <<
        // 20 written as 1048576.
        SQLite::Statement q(conn().db(), "SELECT max_file_size || '|' || chunk_size FROM upload_limits WHERE instance_id = 'W1'");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), "1048576|4096");
    }

    // A cached container asks nothing; another container asks.
    const auto again = job_row(kAddRoot, staged("d", "abc"), R"("Hashing")");
    ASSERT_TRUE(run(run_hashing_step(processor, job(again))));
    EXPECT_EQ(fake->count("v1.0/upload/limits/"), 1u);
    // Limits are cached per container, so a first upload to this share has to ask, naming the
    // share as the instance.
    const auto other = job_row(R"({"AddToShare":{"share_id":"S2","parent_folder_id":"root"}})", staged("e", "abc"), R"("Hashing")");
    ASSERT_TRUE(run(run_hashing_step(processor, job(other))));
    EXPECT_EQ(fake->count("v1.0/upload/limits/"), 2u);
    EXPECT_EQ(fake->requests_to("v1.0/upload/limits/").back().query_value("instance_id"), "S2");

    // A chunk size of 0 plans nothing.
    limits("create/W0", 100, 0);
    // Dividing the file by a chunk size of 0 has no answer, so the step fails instead of moving on
    // to a session.
    const auto zero = job_row(R"({"AddToWorkspace":{"workspace_id":"W0","parent_folder_id":"root"}})", staged("z", "abc"), R"("Hashing")");
    auto r = run(run_hashing_step(processor, job(zero)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cannot plan chunks with chunk_size 0");
    // These are the values the row was created with: the size reads 12 although the file has 3
    // bytes, so nothing from the failed attempt was stored.
    EXPECT_EQ(facts(zero), "|12|0|4194304|0");
    EXPECT_EQ(state_of(zero), R"("Hashing")");
}

// The digest, the chunk plan and the next state are one commit: a state write that fails leaves
// the job as it was, with no plan to contradict it.
TEST_F(HashingTest, AFailedMoveOnLeavesNeitherTheFactsNorThePlan) {
    limits("create/W1", 1 << 20, 4096);
    const auto id = job_row(kAddRoot, staged("c", std::string(5000, 'y')), R"("Hashing")");
    const auto before = facts(id);
    // The trigger stops just the updates that set state_json. Writes to other columns and to the
    // chunk table go through, so only undoing the whole transaction can leave the job as it was.
    exec("CREATE TRIGGER refuse_move BEFORE UPDATE OF state_json ON upload_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = run(run_hashing_step(processor, job(id)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
    EXPECT_EQ(facts(id), before);
    EXPECT_EQ(state_of(id), R"("Hashing")");

    exec("DROP TRIGGER refuse_move");
    // The same job succeeds once the trigger is gone, with no leftover chunk rows in its way: 5000
    // bytes make one chunk of 4096 and one of 904.
    ASSERT_TRUE(run(run_hashing_step(processor, job(id))));
    EXPECT_EQ(facts(id), digest_hex(std::string(5000, 'y')) + "|5000|2|4096|2");
    EXPECT_EQ(state_of(id), R"("CreatingSession")");
}

TEST_F(HashingTest, ASizeRefusalFailsTheJobAndForgetsTheCachedLimits) {
    // The limit is inclusive: a file of 5 bytes passes and one of 6 is refused.
    limits("create/W1", 5, 4);
    const auto exact = job_row(kAddRoot, staged("five", "12345"), R"("Hashing")");
    ASSERT_TRUE(run(run_hashing_step(processor, job(exact))));
    EXPECT_EQ(state_of(exact), R"("CreatingSession")");
    EXPECT_EQ(fake->count("v1.0/upload/limits/"), 1u);

    const auto big = job_row(kAddRoot, staged("six", "123456"), R"("Hashing")");
    // A refusal for size is a finished outcome for the step, not an error: it returns success,
    // stores the Failed state itself and adds a history entry.
    ASSERT_TRUE(run(run_hashing_step(processor, job(big))));
    // Both sizes round down to 0.0 GB. The raw string needs the extra x because the text itself
    // contains a closing bracket followed by a quote.
    EXPECT_EQ(state_of(big), R"x({"Failed":{"reason":"File is too large to upload (0.0 GB, max 0.0 GB)"}})x");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE status = 'failed'"), 1);

    // The plan changed: the next attempt asks the service instead of refusing from the cache.
    limits("create/W1", 100, 4);
    // Puts the refused job back to Hashing by hand, with its file still in place.
    exec("UPDATE upload_jobs SET state_json = '\"Hashing\"' WHERE id = " + std::to_string(big));
    ASSERT_TRUE(run(run_hashing_step(processor, job(big))));
    // The second request shows that the refusal dropped the cached limits. With the old limit of 5
    // still cached, the 6-byte file would be refused again.
    EXPECT_EQ(fake->count("v1.0/upload/limits/"), 2u);
    EXPECT_EQ(state_of(big), R"("CreatingSession")");

    // A GB here is 2 to the power of 30 bytes, so 5 << 30 gives exactly 5.0.
    EXPECT_EQ(file_too_large_message(5ull << 30, 4ull << 30), "File is too large to upload (5.0 GB, max 4.0 GB)");
}

TEST_F(HashingTest, AReplaceAsksEveryTimeAndFallsBackToTheCache) {
    add_file_row(conn().db(), "workspace_files", "n1", "srv-n1");
    // With no known hash for the file, the step can't skip the upload as unchanged and has to go
    // on to the limits.
    exec("UPDATE workspace_files SET hash = '', hash_algo = ''");
    // Enough failures to last through both runs of the step.
    fake->script("v1.0/upload/limits/", fake::Script::status(500, R"({"result":false,"error":{"code":1,"text":"down"}})").repeat(8));
    const auto id = job_row(kReplaceN1, staged("r", "abc"), R"("Hashing")");
    log::Capture capture;
    auto first = run(run_hashing_step(processor, job(id)));
    ASSERT_FALSE(first);  // the failure is the step's, for the error handling to count
    EXPECT_NE(first.error().text().find("down"), std::string::npos) << first.error().text();
    EXPECT_EQ(state_of(id), R"("Hashing")");
    EXPECT_TRUE(capture.contains("Upload limits not available yet, will retry"));

    // The same limits an upload of a new file would have cached for this workspace. The service is
    // still failing, so the second run can only succeed through them.
    app->cache_upload_limits("W1", 100, 2);
    ASSERT_TRUE(run(run_hashing_step(processor, job(id))));
    EXPECT_EQ(state_of(id), R"("CreatingSession")");
    // 3 bytes in chunks of 2 make two chunks, and the chunk size of 2 shows that the cached limits
    // were used.
    EXPECT_EQ(facts(id), digest_hex("abc") + "|3|2|2|2");
    EXPECT_TRUE(capture.contains("Failed to fetch update limits, falling back to cached create limits"));
    // A replace asks for the "update" limits, and did so again although the workspace's limits
    // were cached.
    EXPECT_EQ(fake->requests_to("v1.0/upload/limits/").back().query_value("action"), "update");
}

TEST_F(HashingTest, AReplaceWithTheContentAlreadyThereIsSkipped) {
    const std::string content = "same bytes";
    std::string upper = digest_hex(content);
    // Upper-case digits check that hashes are compared without regard to case. The cast matters
    // because toupper is undefined for a negative char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The file is hashed with the algorithm its row names, whose name may be in capitals. The
    // upload is skipped only on a match: a different hash, an unknown algorithm, or a missing hash
    // or algorithm lets it go ahead, since sending the same content twice costs less than losing a
    // change.
    const struct {
        std::string hash, algo;
        bool skipped;
    } cases[] = {
        {upper, "sha384", true},
        {digest_hex(content, EVP_sha256()), "SHA256", true},
        {digest_hex("other"), "sha384", false},
        {digest_hex(content), "whirlpool", false},
        {"", "sha384", false},
        {digest_hex(content), "", false},
    };
    add_file_row(conn().db(), "workspace_files", "n1", "srv-n1");
    for (const auto& c : cases) {
        exec("UPDATE workspace_files SET hash = '" + c.hash + "', hash_algo = '" + c.algo + "'");
        exec("DELETE FROM upload_jobs");  // each case's job is the file's only edit
        const auto id = job_row(kReplaceN1, staged("s", content), R"("Hashing")");
        cleaned.clear();
        ASSERT_TRUE(run(run_hashing_step(processor, job(id))));
        // A skip hands the job to the clean-up once; otherwise the clean-up isn't called.
        EXPECT_EQ(cleaned.size(), c.skipped ? 1u : 0u) << c.algo << " " << c.hash;
        // A skipped job still reads Hashing because the fixture's clean-up only notes the id and
        // doesn't delete the row.
        EXPECT_EQ(state_of(id), c.skipped ? R"("Hashing")" : R"("CreatingSession")") << c.algo;
    }
    // Deleting the jobs between cases leaves the history in place, so both skipped cases are
    // counted here.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE status = 'skipped' AND error_message = 'Content unchanged'"), 2);
}

}  // namespace
}  // namespace quilta::upload::testing
