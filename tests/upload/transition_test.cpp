// A job's move to a new state: one write, one event, one wake; Failed gives its stamp back.
#include "base/log.hpp"
#include "db/helpers/file_nodes.hpp"
#include "tests/upload/upload_fixture.hpp"
#include "upload/support.hpp"

namespace quilta::upload::testing {
namespace {

using S = UploadState;
constexpr const char* kReplace = R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"n1"}})";

class TransitionTest : public UploadTest {
protected:
    // A replace job for file n1 with the stamp `stamp`, and the row stamped with `row_stamp`.
    std::int32_t stamped_job(const std::string& stamp, const std::string& row_stamp) {
        add_file_row(conn().db(), "workspace_files", "n1", "srv-n1");
        exec("UPDATE workspace_files SET pending_hash = '" + row_stamp + "', pending_size = 99");
        const auto id = add_upload(conn().db(), kReplace, "/s/a");
        exec("UPDATE upload_jobs SET pending_hash = '" + stamp + "' WHERE id = " + std::to_string(id));
        return id;
    }
    std::string node() {
        SQLite::Statement q(conn().db(), "SELECT hash || '|' || size || '|' || pending_hash || '|' || pending_size FROM workspace_files");
        return q.executeStep() ? q.getColumn(0).getString() : "<none>";
    }
    std::string stored(std::int32_t id) {
        SQLite::Statement q(conn().db(), "SELECT state_json || '|' || status_category FROM upload_jobs WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() : "<gone>";
    }
};

TEST_F(TransitionTest, WritesOnceSendsOneEventAndWakesOnce) {
    const auto id = add_upload(conn().db(), kReplace, "/s/a");
    log::Capture capture;
    const struct {
        S state;
        const char* row;
    } steps[] = {
        {{S::Uploading{2}}, R"({"Uploading":{"next_chunk_order":2}}|active)"},
        {{S::Uploading{2}}, R"({"Uploading":{"next_chunk_order":2}}|active)"},  // the same state again
        {{S::Retrying{S{S::Uploading{3}}, 1, "t"}}, R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":1,"last_error":"t"}}|retrying)"},
        {{S::Paused{S{S::Failed{"f"}}}}, R"({"Paused":{"resume_from":{"Failed":{"reason":"f"}}}}|paused)"},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(transition_upload_job_state(processor, job(id), clone_upload_state(step.state)));
        EXPECT_EQ(stored(id), step.row);
        EXPECT_EQ(take_events(), std::vector<std::string>{"sync-status-changed"});
        EXPECT_TRUE(take_wake());
        EXPECT_FALSE(take_wake());  // one stored permit
    }
    EXPECT_EQ(capture.messages(), std::vector<std::string>(4, "Job state transitioned"));

    // Two transitions before the processor waits count as one wake.
    ASSERT_TRUE(transition_upload_job_state(processor, job(id), {S::Hashing{}}));
    ASSERT_TRUE(transition_upload_job_state(processor, job(id), {S::Completed{}}));
    EXPECT_EQ(take_events().size(), 2u);
    EXPECT_TRUE(take_wake());
    EXPECT_FALSE(take_wake());
    EXPECT_EQ(stored(id), R"("Completed"|completed)");
}

TEST_F(TransitionTest, FailedReleasesTheStampOnceAfterTheWrite) {
    const auto id = stamped_job("p1", "p1");
    ASSERT_TRUE(transition_upload_job_state(processor, job(id), {S::Retrying{S{S::Hashing{}}, 1, "x"}}));
    EXPECT_EQ(node(), "h|12|p1|99");  // other states release nothing

    // A write that fails releases nothing and announces nothing.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON upload_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = transition_upload_job_state(processor, job(id), {S::Failed{"r"}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("refused"), std::string::npos);
    EXPECT_EQ(node(), "h|12|p1|99");
    take_events();
    take_wake();
    exec("DROP TRIGGER refuse");

    ASSERT_TRUE(transition_upload_job_state(processor, job(id), {S::Failed{"r"}}));
    EXPECT_EQ(node(), "h|12||0");
    EXPECT_EQ(stored(id), R"({"Failed":{"reason":"r"}}|failed)");
}

TEST_F(TransitionTest, WithoutADatabaseNothingHappens) {
    const auto id = add_upload(conn().db(), kReplace, "/s/a");
    const auto record = job(id);
    app->clear_db_pool();
    auto r = transition_upload_job_state(processor, record, {S::Failed{"x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No DB connection");
    EXPECT_TRUE(take_events().empty());
    EXPECT_FALSE(take_wake());
    EXPECT_EQ(stored(id), R"("Pending"|active)");
}

// A placement records what the service now holds, also under a later edit's stamp (which stays
// for its own job), unless the row learnt of newer content since the edit began; a stamp is
// cleared only by the job whose bytes it describes.
TEST_F(TransitionTest, PendingContentIsReleasedOnlyByTheJobWhoseBytesItDescribes) {
    const struct {
        const char* target;
        const char* job_stamp;
        const char* row_stamp;
        bool settled;
        const char* after;
        const char* base = "";      // the hash the job's edit was made on
        const char* row_hash = "h";  // what the row holds when the job ends
    } cases[] = {
        {kReplace, "p1", "p1", true, "p1|99||0"},
        {kReplace, "p1", "p1", false, "h|12||0"},
        {kReplace, "p1", "p2", true, "p1|12|p2|99", "h"},  // placed under a later edit's stamp, which stays
        {kReplace, "p1", "p2", true, "r|12|p2|99", "h", "r"},  // a listing brought newer content meanwhile
        {kReplace, "p1", "p2", true, "h|12|p2|99"},  // no base known: the row is not claimed
        {kReplace, "p1", "p2", false, "h|12|p2|99", "h"},
        {kReplace, "", "p2", false, "h|12|p2|99"},
        {R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"srv-n1"}})", "p1", "p1", true, "p1|99||0"},
        {R"({"ReplaceInShare":{"share_id":"S1","file_id":"n1"}})", "p1", "p1", true, "h|12|p1|99"},
        {R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"n1"}})", "p1", "p1", false, "h|12|p1|99"},
        {R"({"Add":1})", "p1", "p1", false, "h|12|p1|99"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM workspace_files");
        exec("DELETE FROM upload_jobs");
        const auto id = stamped_job(c.job_stamp, c.row_stamp);
        exec(std::string("UPDATE upload_jobs SET target_json = '") + c.target + "', base_hash = '" + c.base + "'");
        exec(std::string("UPDATE workspace_files SET hash = '") + c.row_hash + "'");
        release_pending_content(*app, job(id), c.settled);
        EXPECT_EQ(node(), c.after) << c.target << " " << c.job_stamp << " " << c.settled << " " << c.base;
    }
}

// An edit queued on the bytes of an earlier one that never reach the file (it failed, or it was
// superseded) was, in effect, made on what that one was made on: it takes that base, and so
// meets no conflict of the client's own making. A placed edit hands nothing over.
TEST_F(TransitionTest, AnEditThatNeverReachesTheFileHandsItsBaseToTheEditsMadeOnIt) {
    enum class End { Failed, CleanedUpUnplaced, Placed };
    const struct {
        End end;
        const char* second_base;
    } cases[] = {{End::Failed, "h0"}, {End::CleanedUpUnplaced, "h0"}, {End::Placed, "p1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        exec("DELETE FROM workspace_files");
        exec("DELETE FROM upload_jobs");
        const auto first = stamped_job("p1", "p2");
        exec("UPDATE upload_jobs SET base_hash = 'h0', base_hash_algo = 'sha256' WHERE id = " + std::to_string(first));
        const auto second = add_upload(conn().db(), kReplace, "/s/b");
        exec("UPDATE upload_jobs SET pending_hash = 'p2', base_hash = 'p1', base_hash_algo = 'sha256' WHERE id = " +
             std::to_string(second));
        const auto other = add_upload(conn().db(), R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"n2"}})", "/s/c");
        exec("UPDATE upload_jobs SET base_hash = 'p1' WHERE id = " + std::to_string(other));
        switch (c.end) {
            case End::Failed: ASSERT_TRUE(transition_upload_job_state(processor, job(first), {S::Failed{"gone for good"}})); break;
            case End::CleanedUpUnplaced: ASSERT_TRUE(rt::block_on(processor.cleanup(processor, job(first), std::nullopt))); break;
            case End::Placed: release_pending_content(*app, job(first), true); break;
        }
        EXPECT_EQ(job(second).base_hash, c.second_base);
        EXPECT_EQ(job(other).base_hash, "p1") << "another file's edit keeps its base";
    }
}

}  // namespace
}  // namespace quilta::upload::testing
