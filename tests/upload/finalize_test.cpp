// The temporary row of a new file after its upload, the job cleanup, and the guard that keeps a
// cloud copy that moved on: the edit is placed beside it as a conflicted copy.
#include <cstdlib>

#include "tests/upload/pipeline_fixture.hpp"
#include "state/digest.hpp"
#include "upload/conflict.hpp"
#include "upload/insert.hpp"
#include "upload/recovery.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::upload::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kAddW1Root = R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"root"}})";
constexpr const char* kReplaceF1 = R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"f1"}})";

using TempRowTest = PipelineTest;

TEST_F(TempRowTest, TheTemporaryRowTakesTheServerIdUnlessItsFileWasJustDeleted) {
    struct Case {
        const char* name;
        const char* path;
        const char* target;
        std::optional<std::string> real_id;
        std::optional<std::chrono::seconds> mark_age;
        bool real_row_before;
        // afterwards
        const char* temp_row;  // its server_file_id, "<gone>", or "" (no server id)
        bool delete_queued;
        bool mark_left;
        bool completion;
    };
    const Case cases[] = {
        {"placed", "/s/temp_a.tmp", kAddW1Root, "N1", {}, false, "N1", false, false, true},
        {"stem of exactly five bytes", "/s/temp_.tmp", kAddW1Root, "N1", {}, false, "N1", false, false, true},
        {"stem of four bytes", "/s/temp.tmp", kAddW1Root, "N1", {}, false, "", false, false, false},
        {"other case", "/s/TEMP_a.tmp", kAddW1Root, "N1", {}, false, "", false, false, false},
        {"listing stored the real id first", "/s/temp_a.tmp", kAddW1Root, "N1", {}, true, "N1", false, false, true},
        {"deleted 119 s ago", "/s/temp_a.tmp", kAddW1Root, "N1", 119s, false, "<gone>", true, false, false},
        {"deleted 120 s ago", "/s/temp_a.tmp", kAddW1Root, "N1", 120s, false, "N1", false, false, true},
        {"replace target", "/s/temp_a.tmp", kReplaceF1, "N1", 10s, false, "", false, true, false},
        {"no placement", "/s/temp_a.tmp", kAddW1Root, {}, {}, false, "<gone>", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM workspace_files");
        exec("DELETE FROM settings");
        completions.clear();
        const std::string temp_id = std::filesystem::path(c.path).stem().string();
        add_file_row(conn().db(), "workspace_files", temp_id, std::nullopt);
        if (c.real_row_before) add_file_row(conn().db(), "workspace_files", "N1", "N1");
        if (c.mark_age) mark_pending_upload_delete(temp_id, clock->now() - *c.mark_age);
        db::UploadJob job;
        job.id = 9;
        job.temp_file_path = c.path;
        job.target_json = c.target;
        resolve_temp_row_after_upload(processor, job, conn(), c.real_id);

        const std::string row = text("SELECT COALESCE((SELECT COALESCE(server_file_id, '') FROM workspace_files WHERE file_id = '" +
                                     temp_id + "'), '<gone>')");
        EXPECT_EQ(row, c.temp_row);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'N1'"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'deleted:N1' AND value = 'workspace/W1/file'"),
                  c.delete_queued ? 1 : 0);
        EXPECT_EQ(pending_upload_deletes().take(temp_id, clock->now()), c.mark_left);
        EXPECT_EQ(completions.size(), c.completion ? 1u : 0u);
    }
}

TEST_F(TempRowTest, AFailedCommitOfTheRacedDeleteKeepsTheRow) {
    exec("CREATE TABLE commit_guard (ref TEXT REFERENCES settings(key) DEFERRABLE INITIALLY DEFERRED)");
    exec("CREATE TRIGGER refuse_commit AFTER DELETE ON workspace_files BEGIN INSERT INTO commit_guard VALUES ('none'); END");
    add_file_row(conn().db(), "workspace_files", "temp_a", std::nullopt);
    mark_pending_upload_delete("temp_a", clock->now());
    db::UploadJob job;
    job.temp_file_path = "/s/temp_a.tmp";
    job.target_json = kAddW1Root;
    log::Capture capture;
    EXPECT_FALSE(resolve_temp_row_after_upload(processor, job, conn(), std::string("N1")));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_a'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings"), 0);
    bool named = false;
    for (const auto& line : capture.lines())
        named |= line.find("Failed to enqueue server delete for placeholder removed mid-upload") != std::string::npos &&
                 line.find("Failed to commit transaction: ") != std::string::npos;
    EXPECT_TRUE(named);

    // The user's delete is still known, so the next try queues it.
    exec("DROP TRIGGER refuse_commit");
    EXPECT_TRUE(resolve_temp_row_after_upload(processor, job, conn(), std::string("N1")));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_a'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'deleted:N1' AND value = 'workspace/W1/file'"), 1);
}

TEST_F(TempRowTest, CleanupWithoutADatabaseKeepsTheRowAndTheCopy) {
    const auto id = new_file_job("kept");
    const auto row = job(id);
    app->clear_db_pool();
    auto cleaned = rt::block_on(cleanup_upload_job(processor, row, std::nullopt));
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().message, "No DB connection");
    EXPECT_TRUE(std::filesystem::exists(dir.path / "temp_7.tmp"));
    app->set_db_pool(pool());
    EXPECT_EQ(state_of(id), R"("Pending")");

    take_events();
    auto again = rt::block_on(cleanup_upload_job(processor, job(id), std::nullopt));
    ASSERT_TRUE(again);
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "temp_7.tmp"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_7'"), 0);
    EXPECT_EQ(take_events(), std::vector<std::string>{"sync-status-changed"});
    EXPECT_TRUE(take_wake());
}

// A replace job of "report.txt" (f1 at the root of W1) whose edit started from `base`.
class ConflictTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        add_file_row(conn().db(), "workspace_files", "f1", "f1", "W1");
        exec("UPDATE workspace_files SET workspace_id = 'W1', name = 'report.txt', hash = 'listed', hash_algo = 'sha256'");
    }
    void remote(const std::string& hash) {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "f1", "report.txt", 5, hash, std::string("cloud"));
    }
    std::int32_t replace_job(const std::string& base, const std::string& algo, const std::string& content = "edit") {
        const auto id = job_row(kReplaceF1, staged("f1.tmp", content), R"("Pending")");
        SQLite::Statement q(conn().db(), "UPDATE upload_jobs SET base_hash = ?, base_hash_algo = ?, file_name = 'report.txt' WHERE id = ?");
        q.bind(1, base);
        q.bind(2, algo);
        q.bind(3, id);
        q.exec();
        return id;
    }
    Result<std::optional<ConflictVerdict>> check(std::int32_t id) {
        auto target = parse_upload_target(kReplaceF1);
        const auto remote = rt::block_on(read_replaced_content("tok", *target));
        return rt::block_on(check_replace_conflict(processor, job(id), *target, remote));
    }
    void unreachable() {
        api::ApiConfig config;
        config.api_base_url = "http://127.0.0.1:9/";
        config.web_base_url = config.api_base_url;
        config.client.request_timeout = std::chrono::milliseconds(2000);
        config.client.connect_timeout = std::chrono::milliseconds(1000);
        api::install_api_context(std::make_shared<api::ApiContext>(config, std::make_shared<api::testing::JumpClock>()));
    }
};

// An overwrite is placed only over a copy it was compared with: a lookup refused or failed, or
// details naming no hash, make the replace wait (an error, retried like any passing failure).
TEST_F(ConflictTest, VerdictsOfTheServiceAndTheListing) {
    struct Case {
        const char* name;
        std::string base;
        const char* algo;
        const char* remote;  // null: the service refuses the lookup; "<none>": its details name no hash
        bool reachable;
        std::optional<ConflictReason> reason;
        std::optional<std::string> remote_hash;
        bool waits = false;
    };
    // The service reports its digests as sha256; the cloud copy's bytes are "cloud".
    const std::string cloud_sha384 = *state::hash_local_file(staged("cloud.bytes", "cloud"), "SHA384");
    const Case cases[] = {
        {"same ignoring case", "ABC", "SHA256", "abc", true, {}, {}},
        {"moved on", "abc", "sha256", "xyz", true, ConflictReason::ServerMovedOn, "xyz"},
        {"present but empty", "abc", "sha256", "", true, ConflictReason::ServerMovedOn, ""},
        {"no base", "", "", "abc", true, ConflictReason::BaseUnknown, "abc"},
        {"no base algorithm: kept beside", "abc", "", "xyz", true, ConflictReason::CannotCompare, "xyz"},
        {"other algorithm: the cloud's bytes are the base", cloud_sha384, "SHA384", "xyz", true, {}, {}},
        {"other algorithm: the cloud's bytes moved on", std::string(96, 'a'), "sha384", "xyz", true,
         ConflictReason::ServerMovedOn, "xyz"},
        {"other algorithm unknown here: kept beside", "abc", "md0", "xyz", true, ConflictReason::CannotCompare, "xyz"},
        {"lookup refused: the replace waits", "abc", "sha256", nullptr, true, {}, {}, true},
        {"refused without a base: kept beside", "", "", nullptr, true, ConflictReason::BaseUnknown, "listed"},
        {"details without a hash: the replace waits", "abc", "sha256", "<none>", true, {}, {}, true},
        {"unreachable: the replace waits", "abc", "sha256", "abc", false, {}, {}, true},
        {"unreachable without a base", "", "", "abc", false, ConflictReason::BaseUnknown, "listed"},
    };
    const std::string details = "v1.0/workspace/W1/storage/f1/details/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM upload_jobs");
        fake->clear_scripts();
        const bool no_hash = c.remote && std::string(c.remote) == "<none>";
        remote(c.remote && !no_hash ? c.remote : "abc");
        {
            std::lock_guard lock(storage->mutex);
            if (c.remote) storage->errors.erase("f1");
            else storage->errors["f1"] = fake::ForcedError{503, 100500, "Service unavailable"};
        }
        if (no_hash) fake->script(details, fake::Script::answer(fake::FakeResponse::ok({{"node", {{"id", "f1"}}}})));
        if (!c.reachable) unreachable();
        const auto verdict = check(replace_job(c.base, c.algo));
        if (!c.reachable) api::install_api_context(api_ctx);
        ASSERT_EQ(!verdict, c.waits) << (verdict ? "" : verdict.error().message);
        if (!verdict) continue;
        ASSERT_EQ(verdict->has_value(), c.reason.has_value());
        if (*verdict) {
            EXPECT_EQ((*verdict)->reason, *c.reason);
            EXPECT_EQ((*verdict)->remote_hash, c.remote_hash);
        }
    }
}

TEST_F(ConflictTest, AnEditOfAFileThatMovedOnIsPlacedBesideItAsAConflictedCopy) {
    remote("xyz");
    const auto id = replace_job("abc", "sha256", "my version");
    drive(id);
    EXPECT_EQ(job(id).target_json, kAddW1Root);
    EXPECT_EQ(completes(), 0u);
    drive(id);  // the next pass places the copy (the clock stood still, so the rewrite read as no progress)

    EXPECT_EQ(state_of(id), "<gone>");
    const std::string copy = "report (conflicted copy 2027-01-15 080000).txt";
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", "cloud"}, {copy, "my version"}}));
    EXPECT_EQ(completes(), 1u);
    const std::string note = text("SELECT change_data FROM file_history WHERE local_id = 'f1'");
    EXPECT_NE(note.find("This file was also edited in the cloud while your change was uploading. The cloud version was kept "
                        "here and your version was saved alongside it as \\\"" + copy + "\\\". (edited from abc, cloud had xyz)"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("content_changed_remotely"), std::string::npos) << note;
}

// A file first uploaded here carries the digest of its staged copy until a listing replaces it;
// the service reports another algorithm. A cloud edit made meanwhile is kept, the local edit
// saved beside it.
TEST_F(ConflictTest, ACloudEditIsKeptWhenTheServiceReportsAnotherAlgorithm) {
    remote("xyz");  // the cloud copy now holds "cloud", reported in sha256
    const auto id = replace_job(*state::hash_local_file(staged("first.bytes", "first version"), "sha384"), "sha384",
                                "local edit");
    drive(id);
    if (state_of(id) != "<gone>") drive(id);  // the copy is placed at the next pass
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_EQ(remote_files(),
              (std::map<std::string, std::string>{{"report.txt", "cloud"}, {"report (conflicted copy 2027-01-15 080000).txt", "local edit"}}));
}

TEST_F(ConflictTest, AnEditWithoutABaseIsKeptBesideTheCloudCopyEvenWhenTheServiceIsUnreachable) {
    remote("abc");
    const auto id = replace_job("", "");
    exec("UPDATE upload_jobs SET state_json = '\"Finishing\"', api_session_id = 'us-1' WHERE id = " + std::to_string(id));
    unreachable();
    auto done = rt::block_on(finalize_upload(processor, job(id)));
    api::install_api_context(api_ctx);
    ASSERT_TRUE(done) << done.error().text();
    const auto after = job(id);
    EXPECT_EQ(after.state_json, R"("Finishing")");
    EXPECT_EQ(after.target_json, kAddW1Root);
    EXPECT_EQ(after.file_name, "report (conflicted copy 2027-01-15 080000).txt");
    const std::string note = text("SELECT change_data FROM file_history WHERE local_id = 'f1'");
    EXPECT_NE(note.find("so it could not be shown to be newer than the cloud copy"), std::string::npos) << note;
    EXPECT_NE(note.find("(edited from unknown, cloud had listed)"), std::string::npos) << note;
    EXPECT_EQ(completes(), 0u);
}

// A replace whose placement the service carried out, but whose answer never came (cut mid-body, or
// the program ended before its row went), is settled as placed at the next run: its own bytes are
// no cloud edit, so no copy of them is made and nothing is placed twice. A record whose placement
// never reached the service places the edit as usual.
TEST_F(ConflictTest, AReplaceWhoseAnswerWasLostIsSettledNotCopied) {
    const std::string update = "v1.0/workspace/W1/storage/f1/update/";
    const struct {
        const char* name;
        fake::Fault fault;
        bool restart;  // the program ended before the job's row went: the next run recovers it
        std::size_t placements;
    } cases[] = {
        {"the answer was cut after the service acted", fake::Fault::TruncateBody, false, 1},
        {"the program ended after the service acted", fake::Fault::TruncateBody, true, 1},
        {"the placement never reached the service", fake::Fault::ResetBeforeHead, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM upload_jobs; DELETE FROM upload_placements; DELETE FROM file_history");
        fake->clear_scripts();
        fake->clear_requests();
        {
            std::lock_guard lock(storage->mutex);
            std::erase_if(storage->container("workspace", "W1").nodes, [](const auto& n) { return n.second.type == "file"; });
        }
        remote("abc");
        const auto id = replace_job("abc", "sha256", "my edit");
        fake->script(update, fake::Script::fault_of(c.fault));
        drive(id);
        if (c.restart) {
            processor.placed = std::make_shared<PlacedUploads>();
            rt::block_on(recover_upload_jobs(processor));
        }
        for (int i = 0; i < 5 && state_of(id) != "<gone>"; ++i) {
            clock->advance(301s);
            drive(id);
        }
        EXPECT_EQ(state_of(id), "<gone>");
        EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", "my edit"}}));
        EXPECT_EQ(fake->count(update), c.placements);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history WHERE change_data LIKE '%conflict%'"), 0);
    }
}

// A file first uploaded here holds the digest of its staged copy (sha384) when its edit is queued;
// a listing then gives the row the service's own (sha256) while the edit is in flight. The
// placement records its bytes with the algorithm they were hashed in, so the next edit's base is
// what the service holds: no copy of the user's own edit is made beside it.
TEST_F(ConflictTest, APlacedEditKeepsTheAlgorithmOfItsDigestWhenAListingChangedTheRows) {
    const auto h384 = [&](const std::string& bytes) { return *state::hash_local_file(staged("h.bytes", bytes), "sha384"); };
    remote("listed-v0");  // the cloud copy holds "cloud"
    exec("UPDATE workspace_files SET hash = '" + h384("cloud") + "', hash_algo = 'sha384'");
    auto queue = [&](const std::string& bytes) {
        auto target = parse_upload_target(kReplaceF1);
        const std::string algo = text("SELECT hash_algo FROM workspace_files WHERE file_id = 'f1'");
        const auto digest = *state::hash_local_file(staged("d.bytes", bytes), algo);
        EXPECT_TRUE(insert_upload_job(conn(), "report.txt", staged("edit.tmp", bytes), *target,
                                      PendingContent{digest, static_cast<std::int64_t>(bytes.size()), algo}));
        return static_cast<std::int32_t>(scalar("SELECT MAX(id) FROM upload_jobs"));
    };
    const auto first = queue("my edit");
    exec("UPDATE workspace_files SET hash = 'listed-v0', hash_algo = 'sha256'");  // the listing
    drive(first);
    if (state_of(first) != "<gone>") drive(first);
    ASSERT_EQ(state_of(first), "<gone>");
    EXPECT_EQ(text("SELECT hash || '|' || hash_algo FROM workspace_files WHERE file_id = 'f1'"), h384("my edit") + "|sha384");

    const auto second = queue("my second edit");
    EXPECT_EQ(text("SELECT base_hash || '|' || base_hash_algo FROM upload_jobs WHERE id = " + std::to_string(second)),
              h384("my edit") + "|sha384");
    for (int i = 0; i < 3 && state_of(second) != "<gone>"; ++i) drive(second);
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", "my second edit"}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history WHERE change_data LIKE '%conflict%'"), 0);
}

// Details the service refuses, or that name no hash, are no licence to overwrite: the replace
// waits and retries like any passing failure, and goes over the cloud copy only once compared.
TEST_F(ConflictTest, AReplaceWaitsUntilTheServiceSaysWhatItHolds) {
    const std::string details = "v1.0/workspace/W1/storage/f1/details/";
    const std::string update = "v1.0/workspace/W1/storage/f1/update/";
    const fake::Script refusals[] = {
        fake::Script::status(503, R"({"result":false,"error":{"code":100500,"text":"Service unavailable"}})"),
        fake::Script::answer(fake::FakeResponse::ok({{"node", {{"id", "f1"}}}})),
    };
    for (const auto& refusal : refusals) {
        exec("DELETE FROM upload_jobs");
        fake->clear_scripts();
        fake->clear_requests();
        remote("abc");
        fake->script(details, fake::Script(refusal).repeat(2));
        const auto id = replace_job("abc", "sha256", "my edit");
        drive(id);
        ASSERT_NE(state_of(id).find("Retrying"), std::string::npos) << state_of(id);
        clock->advance(301s);
        drive(id);
        EXPECT_EQ(fake->count(update), 0u) << "nothing is placed over a copy it could not compare";
        EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", "cloud"}}));
        clock->advance(301s);
        drive(id);
        EXPECT_EQ(state_of(id), "<gone>");
        EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", "my edit"}}));
    }
}

}  // namespace
}  // namespace quilta::upload::testing
