// One driver takes a job from Pending to a placed file; the placement is never repeated when
// the job's row outlives it; a delete or failure written while a driver runs is not overwritten.
#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "db/helpers/upload_chunk.hpp"
#include "quilta/api/rate_limit.hpp"
#include "state/digest.hpp"
#include "tests/upload/pipeline_fixture.hpp"
#include "tests/upload/read_faults.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::upload::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(PipelineTest, OneDriverPlacesANewFileAndResolvesItsTemporaryRow) {
    const auto id = new_file_job("quarterly numbers");
    log::Capture capture;
    drive(id);

    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_TRUE(capture.contains("Upload job finished and was cleaned up"));
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", "quarterly numbers"}}));
    EXPECT_EQ(completes(), 1u);
    const std::string real_id = text("SELECT server_file_id FROM workspace_files WHERE file_id = 'temp_7'");
    EXPECT_FALSE(real_id.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "temp_7.tmp"));
    EXPECT_EQ(text("SELECT status FROM transfer_history"), "completed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history WHERE change_data LIKE '%upload_completed%' AND change_data LIKE '%" +
                     real_id + "%'"),
              1);
    EXPECT_EQ(resyncs, 1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], std::make_pair(std::string("temp_7"), CompletionKind::WorkspaceFile));
    EXPECT_FALSE(processor.placed->find(id));
}

// An edit of a known file goes up as a replace; the placeholder layer hears that the file is in
// sync only when its row now holds the bytes that went up (or already held them).
TEST_F(PipelineTest, AReplaceWhoseBytesTheRowHoldsTellsTheLayerTheFileIsInSync) {
    struct Case {
        const char* name;
        const char* local_id;
        const char* server_id;
        const char* job_stamp;
        const char* row_stamp;  // a later edit's stamp replaces the job's
        bool unchanged;         // the row already holds the staged bytes' hash
        std::vector<std::string> completed;
    };
    const Case cases[] = {
        {"known file", "f1", "f1", "s1", "s1", false, {"f1"}},
        {"file first made here, named by its server id", "temp_9", "N9", "s1", "s1", false, {"temp_9"}},
        {"a later edit is still to go up", "f1", "f1", "s1", "s2", false, {}},
        {"no stamp: the row never learnt the bytes", "f1", "f1", "", "", false, {}},
        {"content the service already has", "f1", "f1", "s1", "s1", true, {"f1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM workspace_files");
        exec("DELETE FROM upload_jobs");
        completions.clear();
        const auto path = staged("edit.tmp", "my edit");
        {
            std::lock_guard lock(storage->mutex);
            storage->add_file("workspace", "W1", "root", c.server_id, "report.txt", 5, "h0", std::string("cloud"));
        }
        add_file_row(conn().db(), "workspace_files", c.local_id, std::string(c.server_id));
        const std::string row_hash = c.unchanged ? *state::hash_local_file(path, "sha384") : std::string("h");
        exec("UPDATE workspace_files SET workspace_id = 'W1', name = 'report.txt', hash = '" + row_hash + "', pending_hash = '" +
             c.row_stamp + "'");
        const auto id = job_row(std::string(R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":")") + c.server_id + "\"}}",
                                path, R"("Pending")");
        exec(std::string("UPDATE upload_jobs SET base_hash = 'h0', base_hash_algo = 'sha256', file_name = 'report.txt', "
                         "pending_hash = '") + c.job_stamp + "'");
        drive(id);

        EXPECT_EQ(state_of(id), "<gone>");
        EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", c.unchanged ? "cloud" : "my edit"}}));
        std::vector<std::string> completed;
        for (const auto& [local, kind] : completions) {
            EXPECT_EQ(kind, CompletionKind::WorkspaceFile);
            completed.push_back(local);
        }
        EXPECT_EQ(completed, c.completed);
        std::lock_guard lock(storage->mutex);
        storage->container("workspace", "W1").nodes.erase(c.server_id);
    }
}

// An empty file (a marker, a package's __init__.py) is placed as any other, with no chunk sent.
TEST_F(PipelineTest, AnEmptyNewFileIsPlacedLikeAnyOther) {
    const auto id = new_file_job("");
    drive(id);
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", ""}}));
    EXPECT_EQ(completes(), 1u);
    EXPECT_FALSE(text("SELECT server_file_id FROM workspace_files WHERE file_id = 'temp_7'").empty());
    EXPECT_EQ(text("SELECT status FROM transfer_history"), "completed");
}

TEST_F(PipelineTest, APlacedJobWhoseRowCannotBeDeletedIsNeverPlacedAgain) {
    const auto id = new_file_job("only once");
    exec("CREATE TRIGGER refuse_job_delete BEFORE DELETE ON upload_jobs BEGIN SELECT RAISE(FAIL, 'refused'); END");
    log::Capture capture;
    drive(id);
    EXPECT_TRUE(capture.contains("Cleanup failed after successful addfile; next sync will reconcile the temp row"));
    EXPECT_EQ(state_of(id), R"("Finishing")");
    EXPECT_TRUE(std::filesystem::exists(dir.path / "temp_7.tmp")) << "the copy goes only with the row";
    EXPECT_EQ(remote_files().size(), 1u);

    drive(id);  // the next dispatch while the database still refuses
    EXPECT_EQ(state_of(id), R"("Finishing")");

    exec("DROP TRIGGER refuse_job_delete");
    drive(id);
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "temp_7.tmp"));
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", "only once"}}));
    EXPECT_EQ(completes(), 1u);
    EXPECT_FALSE(text("SELECT server_file_id FROM workspace_files WHERE file_id = 'temp_7'").empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE status = 'completed'"), 1);
}

// The placement is recorded before the session completes: when its answer is lost after the
// service placed the file, the next run finds that file instead of placing a second one. A
// refusal places nothing, so the file goes up under its next name.
TEST_F(PipelineTest, APlacementWhoseAnswerIsLostIsFoundAndNotPlacedAgain) {
    const auto id = new_file_job("quarterly numbers");
    fake->script("v1.0/workspace/W1/storage/root/addfile/", fake::Script::fault_of(fake::Fault::TruncateBody));
    drive(id);
    ASSERT_NE(state_of(id).find("Retrying"), std::string::npos) << state_of(id);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_placements WHERE job_id = " + std::to_string(id)), 1);
    // A file of the same name and size that another row stands for is not taken for it.
    add_file_row(conn().db(), "workspace_files", "other", std::string("N77"));
    {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "N77", "report.bin", 17, "x", std::string("other device's!!!"));
    }
    for (int i = 0; i < 5 && state_of(id) != "<gone>"; ++i) {
        clock->advance(301s);
        drive(id);
    }
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/root/addfile/"), 1u);
    std::vector<std::string> ours;
    {
        std::lock_guard lock(storage->mutex);
        for (const auto& [nid, n] : storage->container("workspace", "W1").nodes)
            if (n.type == "file" && n.content == std::optional<std::string>("quarterly numbers")) ours.push_back(nid);
    }
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(text("SELECT server_file_id FROM workspace_files WHERE file_id = 'temp_7'"), ours[0]);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_placements"), 0);
}

// Where the service's digests are SHA-256, the file an earlier placement made is told by its bytes
// too: another device's file of the same name and size is not taken for this upload's, whose
// bytes then go up.
TEST_F(PipelineTest, AnEarlierPlacementIsToldByItsBytesInTheServicesAlgorithm) {
    {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "N77", "report.bin", 17, fake::sha256_of("other device's!!!"),
                          std::string("other device's!!!"));
    }
    const auto id = new_file_job("quarterly numbers");
    // The first placement never reaches the service; its record stays, so the retry looks first.
    fake->script("v1.0/workspace/W1/storage/root/addfile/", fake::Script::fault_of(fake::Fault::ResetBeforeHead).repeat(2));
    drive(id);
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM upload_placements WHERE job_id = " + std::to_string(id)), 1);
    for (int i = 0; i < 5 && state_of(id) != "<gone>"; ++i) {
        clock->advance(301s);
        drive(id);
    }
    EXPECT_EQ(state_of(id), "<gone>");
    std::map<std::string, std::string> contents;  // by node id
    {
        std::lock_guard lock(storage->mutex);
        for (const auto& [nid, n] : storage->container("workspace", "W1").nodes)
            if (n.type == "file") contents[nid] = n.content.value_or("<generated>");
    }
    const auto placed = text("SELECT server_file_id FROM workspace_files WHERE file_id = 'temp_7'");
    EXPECT_NE(placed, "N77");
    EXPECT_EQ(contents[placed], "quarterly numbers") << "the upload's own bytes are at the service";
    EXPECT_EQ(contents["N77"], "other device's!!!");
}

// The container's next placement may go before a placed file's rows are written: a job looking
// for its own earlier placement does not take that file, though its name, size and bytes match.
TEST_F(PipelineTest, AFileAnotherJobPlacedIsNotTakenForAnEarlierPlacementBeforeItsRowsAreWritten) {
    {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "N78", "report.bin", 17, fake::sha256_of("quarterly numbers"),
                          std::string("quarterly numbers"));
    }
    processor.placed->remember(99, "N78");
    const auto id = new_file_job("quarterly numbers");
    fake->script("v1.0/workspace/W1/storage/root/addfile/", fake::Script::fault_of(fake::Fault::ResetBeforeHead).repeat(2));
    drive(id);
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM upload_placements WHERE job_id = " + std::to_string(id)), 1);
    for (int i = 0; i < 5 && state_of(id) != "<gone>"; ++i) {
        clock->advance(301s);
        drive(id);
    }
    EXPECT_EQ(state_of(id), "<gone>");
    const auto placed = text("SELECT server_file_id FROM workspace_files WHERE file_id = 'temp_7'");
    EXPECT_NE(placed, "N78");
    std::lock_guard lock(storage->mutex);
    EXPECT_EQ(storage->container("workspace", "W1").nodes.count(placed), 1u);
}

// Of one folder's placements one is on the wire at a time: a second new file's session is
// completed while the first's placement waits for its answer, but its placement begins (its
// record, its request) only once that answer is known.
TEST_F(PipelineTest, TheSecondNewFileOfAFolderIsPlacedOnlyOnceTheFirstsAnswerIsKnown) {
    const std::string addfile = "v1.0/workspace/W1/storage/root/addfile/";
    const auto first = new_file_job("quarterly numbers");
    const auto path = staged("temp_8.tmp", "annual numbers");
    add_file_row(conn().db(), "workspace_files", "temp_8", std::nullopt);
    exec("UPDATE workspace_files SET workspace_id = 'W1', name = 'summary.bin' WHERE file_id = 'temp_8'");
    const auto second = job_row(R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"root"}})", path, R"("Pending")");
    exec("UPDATE upload_jobs SET file_name = 'summary.bin' WHERE id = " + std::to_string(second));
    fake->script(addfile, [] {
        auto s = fake::Script::fault_of(fake::Fault::Hold);  // the first placement only
        s.hold_limit = 120s;
        return s;
    }());
    // Each wait is for the event named; the deadline only keeps a broken build from hanging.
    const auto wait_for = [](const char* what, const std::function<bool()>& done) {
        const auto guard = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(done()) << what;
    };
    log::Capture capture;
    auto first_driver = std::async(std::launch::async, [&] { drive(first); });
    wait_for("the first placement on the wire", [&] { return fake->held() == 1; });
    auto second_driver = std::async(std::launch::async, [&] { drive(second); });
    const std::string second_completed = "\"job_id\":" + std::to_string(second);
    wait_for("the second session completed", [&] {
        const auto lines = capture.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("Upload session completed") != std::string::npos && l.find(second_completed) != std::string::npos;
        });
    });
    clock->settle();  // the second driver has gone on to its next wait

    EXPECT_EQ(fake->count(addfile), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_placements WHERE job_id = " + std::to_string(second)), 0);
    EXPECT_EQ(completes(), 2u);

    fake->release_held(true);
    first_driver.get();
    second_driver.get();
    EXPECT_EQ(state_of(first), "<gone>");
    EXPECT_EQ(state_of(second), "<gone>");
    EXPECT_EQ(fake->count(addfile), 2u);
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", "quarterly numbers"}, {"summary.bin", "annual numbers"}}));
    const auto placed = [&](const char* temp) {
        return text(std::string("SELECT server_file_id FROM workspace_files WHERE file_id = '") + temp + "'");
    };
    EXPECT_NE(placed("temp_7"), placed("temp_8"));
}

TEST_F(PipelineTest, ALocalDeleteDuringTheChunkStageEndsTheUploadFailedWithoutARetry) {
    const auto id = new_file_job("to be deleted");
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from = 1;
    }
    auto driver = std::async(std::launch::async, [&] { drive(id); });
    uploads->wait_held(1);
    {
        auto c = *app->get_db_connection();
        const auto copies = cancel_temp_file_upload(c, "temp_7", clock->wall_now());
        EXPECT_EQ(copies.size(), 1u);
    }
    uploads->release_held_chunks();
    driver.get();

    const auto after = job(id);
    EXPECT_EQ(after.state_json, R"({"Failed":{"reason":"File deleted before upload completed"}})");
    EXPECT_EQ(after.retry_count, 0);
    EXPECT_EQ(completes(), 0u);
    EXPECT_TRUE(remote_files().empty());
}

TEST_F(PipelineTest, APausedJobIsSteppedOnlyOnceItsRowIsActiveAgain) {
    const auto id = new_file_job("after the outage");
    exec("UPDATE upload_jobs SET state_json = '{\"Paused\":{\"resume_from\":\"Hashing\"}}', status_category = 'paused' WHERE id = " +
         std::to_string(id));
    drive(id);
    EXPECT_EQ(state_of(id), R"({"Paused":{"resume_from":"Hashing"}})");

    exec("UPDATE upload_jobs SET status_category = 'active' WHERE id = " + std::to_string(id));  // connectivity came back
    drive(id);
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", "after the outage"}}));
}

// The dispatcher's copy of a row can be older than its claim: the job failed meanwhile, and its
// driver steps the row as it is now, not the copy (no chunk sent to the failed job's session).
TEST_F(PipelineTest, ADriverHandedAnOlderCopyStepsTheRowAsItIsNow) {
    const auto id = new_file_job("failed meanwhile");
    {
        std::lock_guard lock(uploads->mutex);
        uploads->refuse = fake::UploadEndpoints::Refusal{1, 403, 1, "Chunk refused"};
    }
    drive(id);
    const std::string failed = state_of(id);
    ASSERT_NE(failed.find("Chunk refused"), std::string::npos) << failed;
    auto copy = job(id);
    ASSERT_TRUE(copy.api_session_id);
    copy.state_json = R"({"Uploading":{"next_chunk_order":1}})";
    copy.status_category = "active";
    ASSERT_TRUE(processor.claims->insert(id));
    const std::string name = copy.file_name;
    rt::block_on(upload_job_run(processor, UploadClaim(processor.claims, id), {}, std::move(copy), name));
    EXPECT_EQ(state_of(id), failed);
    std::lock_guard lock(uploads->mutex);
    EXPECT_EQ(uploads->chunk_log.size(), 1u);
}

// A staged copy that cannot be read, from its first read, a later one, or once its chunks are
// being sent (then some chunks may already be at the service), or a directory in its place.
TEST_F(PipelineTest, AnUnreadableCopyIsRetriedWithBackoffThenFailsAndARetryResetUploadsIt) {
    enum class Fault { Directory, Eio };
    struct Case {
        const char* name;
        Fault fault;
        std::uint64_t from_read;
        bool once_uploading;  // the copy turns unreadable after hashing, not before
        const char* reason;   // after "Max retries exceeded: "
    };
    const auto copy = dir.path / "temp_7.tmp";
    const Case cases[] = {
        {"a directory in its place", Fault::Directory, 0, false, "Failed to read temp file"},
        {"EIO at the first read", Fault::Eio, 0, false, "read: Input/output error"},
        {"EIO at the third read", Fault::Eio, 2, false, "read: Input/output error"},
        {"EIO at the first chunk read", Fault::Eio, 0, true, "read "},
        {"EIO at the second chunk read", Fault::Eio, 1, true, "read "},
    };
    {
        std::lock_guard lock(account->mutex);
        account->default_upload_limits["chunk_size"] = 64 << 10;
    }
    std::string content(200 << 10, '\0');  // hashed in four reads and an empty one, sent in four chunks
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919 % 26));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM upload_jobs; DELETE FROM workspace_files; DELETE FROM transfer_history");
        {
            std::lock_guard lock(storage->mutex);
            storage->containers.clear();
            storage->container("workspace", "W1");
        }
        completions.clear();
        const auto id = new_file_job(content);
        std::optional<ScopedReadFaults> faults;
        if (c.once_uploading) {
            ASSERT_TRUE(run(run_pending_step(processor, job(id))));
            ASSERT_TRUE(run(run_hashing_step(processor, job(id))));
            ASSERT_TRUE(run(run_create_session_step(processor, job(id))));
            ASSERT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":1}})");
        }
        if (c.fault == Fault::Directory) {
            std::filesystem::remove(copy);
            std::filesystem::create_directory(copy);  // something that is there but cannot be read as the file
        } else {
            faults.emplace(copy, c.from_read);
        }
        drive(id);
        EXPECT_EQ(job(id).retry_count, 1);
        for (const auto& [count, delay] : {std::pair{1, 10s}, {2, 20s}, {3, 40s}, {4, 80s}}) {
            SCOPED_TRACE(count);
            clock->advance(delay - 1s);
            drive(id);
            EXPECT_EQ(job(id).retry_count, count) << "still in its backoff";
            clock->advance(1s);
            drive(id);
        }
        const auto failed = job(id);
        EXPECT_EQ(failed.status_category, "failed");
        EXPECT_TRUE(failed.state_json.starts_with(std::string(R"({"Failed":{"reason":"Max retries exceeded: )") + c.reason))
            << failed.state_json;
        if (c.fault == Fault::Eio) {
            EXPECT_NE(failed.state_json.find("Input/output error"), std::string::npos) << failed.state_json;
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history"), 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE status = 'failed'"), 1);
        EXPECT_EQ(text("SELECT COALESCE(server_file_id, 'none') FROM workspace_files WHERE file_id = 'temp_7'"), "none");
        EXPECT_TRUE(remote_files().empty());
        EXPECT_TRUE(completions.empty());

        faults.reset();
        if (c.fault == Fault::Directory) {
            EXPECT_TRUE(std::filesystem::is_directory(copy));
            std::filesystem::remove(copy);
            staged("temp_7.tmp", content);
        } else {
            std::ifstream in(copy, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << "the copy is left as it was";
        }
        ASSERT_EQ(*db::reset_failed_upload_job(conn(), id, clock->wall_now()), 1);
        drive(id);
        EXPECT_EQ(state_of(id), "<gone>");
        EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", content}}));
    }
}

// A long upload in chunks of 4 bytes, one slot.
class LongUploadTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        processor.concurrency->store(1);
        processor.slots->apply_configured();
        std::lock_guard lock(account->mutex);
        account->default_upload_limits["chunk_size"] = 4;
    }
    void refuse_nth(std::uint64_t from_now, int status, const char* text) {
        std::lock_guard lock(uploads->mutex);
        uploads->refuse = fake::UploadEndpoints::Refusal{uploads->chunk_requests + from_now, status, 1, text};
    }
    std::size_t accepted_chunks() {
        std::lock_guard lock(uploads->mutex);
        return static_cast<std::size_t>(
            std::count_if(uploads->chunk_log.begin(), uploads->chunk_log.end(), [](const auto& e) { return e.status == 200; }));
    }
    const std::string content = std::string(48, 'x');  // twelve chunks
};

// Every third chunk request fails: five failures over the upload, each after accepted chunks.
// Accepted chunks give the retries back, so the upload ends whole.
TEST_F(LongUploadTest, FailuresBetweenAcceptedChunksDoNotEndIt) {
    const auto id = new_file_job(content);
    for (int round = 0; round < 12 && state_of(id) != "<gone>" && job(id).status_category != "failed"; ++round) {
        refuse_nth(3, 500, "Temporarily unavailable");
        drive(id);
        clock->advance(301s);
    }
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", content}}));
}

// The user's Retry of an upload the service refused midway goes on with the session the service
// still holds: only the chunks it lacks are sent.
TEST_F(LongUploadTest, AUsersRetrySendsOnlyTheChunksTheServiceLacks) {
    const auto id = new_file_job(content);
    refuse_nth(7, 400, "Chunk refused");
    drive(id);
    ASSERT_EQ(job(id).status_category, "failed") << state_of(id);
    EXPECT_EQ(accepted_chunks(), 6u);

    ASSERT_EQ(*db::reset_failed_upload_job(conn(), id, clock->wall_now()), 1);
    drive(id);
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", content}}));
    EXPECT_EQ(accepted_chunks(), 12u);
    std::lock_guard lock(uploads->mutex);
    EXPECT_EQ(uploads->sessions.size(), 1u);
}

// Limits the service refuses fail the job with its text; limits it cannot give now cost a retry
// and a backoff, during which the job is not dispatched.
TEST_F(PipelineTest, LimitsTheServiceWillNotGiveFailTheJobOrWaitOutABackoff) {
    const struct {
        const char* name;
        int status;
        const char* state;
        const char* category;
    } cases[] = {
        {"refused", 403, R"({"Failed":{"reason":)", "failed"},
        {"passing fault", 500, R"({"Retrying":{"resume_from":"Hashing","retry_count":1,)", "retrying"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM upload_jobs");
        exec("DELETE FROM workspace_files");
        fake->clear_scripts();
        fake->script("v1.0/upload/limits/",
                     fake::Script::status(c.status, R"({"result":false,"error":{"code":1,"text":"Not for this folder"}})").repeat(-1));
        const auto id = new_file_job("quarterly numbers");
        drive(id);
        EXPECT_TRUE(state_of(id).starts_with(c.state)) << state_of(id);
        EXPECT_NE(state_of(id).find("Not for this folder"), std::string::npos) << state_of(id);
        EXPECT_EQ(job(id).status_category, c.category);
        rt::CancellationToken token;
        rt::block_on(dispatch_upload_batch(processor, token));
        clock->settle();
        EXPECT_FALSE(processor.claims->contains(id));
    }
    fake->clear_scripts();
}

TEST_F(PipelineTest, AStagedCopyThatIsGoneFailsAtOnce) {
    const auto id = new_file_job("unused");
    std::filesystem::remove(dir.path / "temp_7.tmp");
    drive(id);
    EXPECT_EQ(state_of(id), R"({"Failed":{"reason":"Temp file missing"}})");
    EXPECT_EQ(job(id).retry_count, 0);
}

// Replace jobs in Finishing, each in a container of its own whose finalisation lock the test
// holds, so their drivers stay claimed until the test lets one go.
class DispatchTest : public PipelineTest {
protected:
    std::int32_t finishing_job(int n) {
        const std::string w = "W" + std::to_string(n);
        const auto id = job_row(R"({"ReplaceInWorkspace":{"workspace_id":")" + w + R"(","file_id":"f1"}})", "/s/x", R"("Finishing")");
        exec("UPDATE upload_jobs SET api_session_id = 'us-x' WHERE id = " + std::to_string(id));
        return id;
    }
    void hold(int n) {
        auto lock = processor.finalize_locks->for_container({state::ContainerKey::Kind::Workspace, "W" + std::to_string(n)});
        guards.emplace(n, rt::block_on(lock->lock()));
    }
    // Jobs 1 to 5 held at their locks, a pass at concurrency 3: it claims 1, 2 and 3.
    void five_held_jobs_and_a_pass_at_three() {
        for (int n = 1; n <= 5; ++n) {
            finishing_job(n);
            hold(n);
        }
        processor.concurrency->store(3);
        pass();
        EXPECT_EQ(claimed(), (std::vector<std::int32_t>{1, 2, 3}));
    }
    std::vector<std::int32_t> claimed() {
        std::vector<std::int32_t> out;
        for (std::int32_t i = 1; i <= 5; ++i)
            if (processor.claims->contains(i)) out.push_back(i);
        return out;
    }
    void pass() {
        rt::block_on(dispatch_upload_batch(processor, token));
        clock->settle();
    }
    void TearDown() override {
        token.cancel();
        exec("UPDATE upload_jobs SET state_json = '{\"Failed\":{\"reason\":\"x\"}}'");
        guards.clear();
        clock->settle();
        EXPECT_EQ(processor.claims->size(), 0u);
        PipelineTest::TearDown();
    }
    rt::CancellationToken token;
    std::map<int, rt::AsyncMutex::Guard> guards;
};

TEST_F(DispatchTest, ClaimsFollowTheConcurrencyAndAJobFailedAtTheLockIsNotPlaced) {
    five_held_jobs_and_a_pass_at_three();

    exec("UPDATE upload_jobs SET state_json = '{\"Failed\":{\"reason\":\"gone\"}}', status_category = 'failed' WHERE id = 2");
    guards.erase(2);
    clock->settle();
    EXPECT_EQ(claimed(), (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(completes(), 0u);
    EXPECT_EQ(state_of(2), R"({"Failed":{"reason":"gone"}})");

    pass();
    EXPECT_EQ(claimed(), (std::vector<std::int32_t>{1, 3, 4}));

    processor.concurrency->store(0);  // taken as 1: nothing new while three run
    pass();
    EXPECT_EQ(claimed(), (std::vector<std::int32_t>{1, 3, 4}));
}

// A pass woken by a job's last step can find its driver still running: the driver's end wakes
// the processor again, so the slot it frees is filled without waiting for the poll.
TEST_F(DispatchTest, ADriverThatEndsWakesTheProcessorToFillItsSlot) {
    for (int n = 1; n <= 2; ++n) {
        finishing_job(n);
        hold(n);
    }
    processor.concurrency->store(1);
    pass();
    EXPECT_EQ(claimed(), (std::vector<std::int32_t>{1}));
    take_wake();

    exec("UPDATE upload_jobs SET state_json = '{\"Failed\":{\"reason\":\"gone\"}}', status_category = 'failed' WHERE id = 1");
    guards.erase(1);
    // Nothing else wakes the processor here: the job leaves its step without a transition, and
    // its driver ends. A wake is kept until taken, so none is missed between two looks; the
    // deadline only keeps a broken build from hanging.
    bool woken = false;
    for (const auto guard = std::chrono::steady_clock::now() + 60s; !woken && std::chrono::steady_clock::now() < guard;)
        woken = take_wake();
    ASSERT_TRUE(woken);
    EXPECT_TRUE(claimed().empty()) << "the wake came before the slot was free";
    pass();
    EXPECT_EQ(claimed(), (std::vector<std::int32_t>{2}));
}

// Jobs that keep waiting in their step do not take the first slots at every pass: a pass
// starts after the job the previous one claimed last.
TEST_F(DispatchTest, APassStartsAfterTheJobClaimedLast) {
    five_held_jobs_and_a_pass_at_three();

    // Job 1's driver ends with its row still to be stepped, as one whose step waits.
    exec("UPDATE upload_jobs SET state_json = '{\"Failed\":{\"reason\":\"x\"}}' WHERE id = 1");
    guards.erase(1);
    clock->settle();
    exec("UPDATE upload_jobs SET state_json = '\"Finishing\"' WHERE id = 1");
    hold(1);
    EXPECT_EQ(claimed(), (std::vector<std::int32_t>{2, 3}));
    pass();
    EXPECT_EQ(claimed(), (std::vector<std::int32_t>{2, 3, 4}));
}

TEST_F(DispatchTest, BlockedContainersAndBackoffHoldJobsBack) {
    finishing_job(1);
    hold(1);
    const auto retrying = job_row(R"({"ReplaceInWorkspace":{"workspace_id":"W2","file_id":"f1"}})", "/s/x",
                                  R"({"Retrying":{"resume_from":"Finishing","retry_count":2,"last_error":"x"}})");
    exec("UPDATE upload_jobs SET status_category = 'retrying', api_session_id = 'us-y', updated_at = '" + db::rfc3339(clock->wall_now() - 15s) +
         "' WHERE id = " + std::to_string(retrying));
    hold(2);
    app->container_state.set_container_paused({state::ContainerKey::Kind::Workspace, "W1"}, true);
    log::Capture capture;
    pass();
    EXPECT_TRUE(claimed().empty());
    EXPECT_TRUE(capture.contains("Skipping upload — container state blocked"));
    EXPECT_TRUE(capture.contains("Job still in backoff"));

    app->container_state.set_container_paused({state::ContainerKey::Kind::Workspace, "W1"}, false);
    clock->advance(5s);  // 20 s since the failure: the backoff of 2 retries is over
    pass();
    EXPECT_EQ(claimed(), (std::vector<std::int32_t>{1, 2}));
}

TEST_F(DispatchTest, AServiceWidePauseStartsNothing) {
    finishing_job(1);
    hold(1);
    api::handle_rate_limited_response(*api_ctx, 429, {});
    log::Capture capture;
    pass();
    EXPECT_TRUE(claimed().empty());
    EXPECT_TRUE(capture.contains("Rate limited — skipping upload batch"));
}

// A manual clock whose first look after arming finds a rate-limit pause that began just then.
class PauseAtFirstLook : public rt::ManualClock {
public:
    using rt::ManualClock::ManualClock;
    void arm(api::ApiContext* ctx) { ctx_.store(ctx); }
    Wall wall_now() const override {
        if (auto* ctx = ctx_.exchange(nullptr)) api::handle_rate_limited_response(*ctx, 429, {});
        return rt::ManualClock::wall_now();
    }

private:
    mutable std::atomic<api::ApiContext*> ctx_{nullptr};
};

TEST_F(PipelineTest, ARateLimitPauseBegunMidPassEndsThePassAtTheJobThatNoticesIt) {
    auto pausing = std::make_shared<PauseAtFirstLook>(ex());
    clock = pausing;
    app = std::make_shared<state::AppState>(clock, 4);
    app->set_db_pool(pool());
    processor = make_upload_processor({app, {}});
    processor.concurrency->store(5);
    for (int n = 0; n < 3; ++n)
        job_row(R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"root"}})", staged("p" + std::to_string(n), "x"),
                R"("Pending")");
    // Offline, each driver ends before it looks at the limiter or the clock: the first look is
    // the pass's own, at the first job's backoff.
    app->connectivity->online.store(false);
    log::Capture capture;
    pausing->arm(api_ctx.get());
    rt::block_on(dispatch_upload_batch(processor, {}));
    clock->settle();

    const auto m = capture.messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), "Upload job driver stopping — offline"), 1) << "only the first job was started";
    EXPECT_TRUE(capture.contains("Rate limited — pausing upload dispatch for the rest of this batch"));
}

TEST(Backoff, DoublesFromFiveSecondsUpToFiveMinutes) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    struct Case {
        const char* state;
        std::int64_t ago;
        const char* updated_at;  // used when not null
        bool waits;
    };
    const Case cases[] = {
        {R"({"Retrying":{"resume_from":"Pending","retry_count":2,"last_error":"x"}})", 15, nullptr, true},
        {R"({"Retrying":{"resume_from":"Pending","retry_count":2,"last_error":"x"}})", 20, nullptr, false},
        {R"({"Retrying":{"resume_from":"Pending","retry_count":0,"last_error":"x"}})", 4, nullptr, true},
        {R"({"Retrying":{"resume_from":"Pending","retry_count":0,"last_error":"x"}})", 5, nullptr, false},
        {R"({"Retrying":{"resume_from":"Pending","retry_count":40,"last_error":"x"}})", 299, nullptr, true},
        {R"({"Retrying":{"resume_from":"Pending","retry_count":40,"last_error":"x"}})", 300, nullptr, false},
        {R"({"Retrying":{"resume_from":"Pending","retry_count":1,"last_error":"x"}})", -30, nullptr, true},
        {R"({"Retrying":{"resume_from":"Pending","retry_count":2,"last_error":"x"}})", 0, "not a time", false},
        {R"({"Retrying":{"resume_from":"Pending","retry_count":2,"last_error":"x"}})", 0, "2027-01-15T07:59:50Z", true},
        {R"("Pending")", 0, nullptr, false},
    };
    for (const Case& c : cases) {
        db::UploadJob job;
        job.state_json = c.state;
        job.updated_at = c.updated_at ? c.updated_at : db::rfc3339(now - std::chrono::seconds(c.ago));
        EXPECT_EQ(is_job_in_backoff(job, now), c.waits) << c.state << " " << c.ago;
    }
}

}  // namespace
}  // namespace quilta::upload::testing
