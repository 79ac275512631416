// Failed uploads page by page, their retry and cancel, and the upload concurrency setting.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/paths.hpp"
#include "base/settings.hpp"
#include "tests/commands/commands_world.hpp"

namespace quilta::commands::testing {
namespace {

namespace fs = std::filesystem;

// The reason text is what the failed list is expected to show as error_reason.
constexpr const char* kFailedState = R"({"Failed":{"reason":"Quota exceeded"}})";

// Adds nothing to the base world. The tests seed upload_jobs rows, run a command, then check the
// rows, the staged copies on disk, the events and the wakes. Setting the concurrency writes a
// settings file and so has a fixture of its own.
class UploadCommandsTest : public CommandsWorld {};

// Every command of these areas that takes arguments: the dispatcher's refusal, no body run.
TEST_F(UploadCommandsTest, ArgumentsAreCheckedBeforeAnyBody) {
    // With a mount in place, the commands that open or reveal paths cannot be refused for lack of
    // one, so a refusal has to come from the arguments.
    app->set_mount_state(state::MountState::mounted(dir.path.string(), kStart));
    struct Case {
        std::string command;
        Json args;
        std::string error;  // empty: a mistyped value, refused as invalid
    } cases[] = {
        {"list_failed_uploads", {{"offset", 0}}, ipc::missing_key_message("list_failed_uploads", "limit")},
        {"list_failed_uploads", {{"limit", 1}, {"offset", "0"}}, ""},
        {"retry_upload", Json::object(), ipc::missing_key_message("retry_upload", "jobId")},
        {"cancel_upload", {{"jobId", "7"}}, ""},
        {"set_max_concurrent_uploads", {{"value", -1}}, ""},
        {"open_local_folder", {{"containerType", "workspace"}, {"containerId", "W1"}},
         ipc::missing_key_message("open_local_folder", "parentId")},
        {"reveal_path", Json::object(), ipc::missing_key_message("reveal_path", "path")},
        {"reveal_node", {{"localId", "x"}, {"nodeKind", 1}}, ""},
        {"refresh_org_credits", Json::object(), ipc::missing_key_message("refresh_org_credits", "orgId")},
        {"set_org_paused", {{"orgId", "O1"}}, ipc::missing_key_message("set_org_paused", "paused")},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.command;
        // Missing keys are compared in full. For mistyped values it is enough that the error
        // speaks of invalid args, as their exact wording is not fixed here.
        if (!c.error.empty()) EXPECT_EQ(r.error(), c.error);
        else EXPECT_NE(r.error().find("invalid args"), std::string::npos) << r.text;
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(wakes(), 0);
    EXPECT_FALSE(capture.contains("open_local_folder called"));
    // set_org_paused makes this entry even when its database update fails, so its absence shows
    // that the body was never entered.
    EXPECT_FALSE(app->container_state.get_container_state(state::ContainerKey::org("O1")));
}

// Newest means the latest updated_at, and the higher id wins a tie: b.txt and r.txt were both
// updated at 20 s, and b.txt, inserted later, comes first.
TEST_F(UploadCommandsTest, FailedListIsNewestFirstWithTargetsAndReasons) {
    const int share = upload_job(kFailedState, "failed", "/x", R"({"AddToShare":{"share_id":"S1","parent_folder_id":"F"}})", 10, "s.txt");
    // The category is failed but the state is Retrying, which holds no failure reason, so the
    // entry reads Unknown error.
    const int replace = upload_job(R"({"Retrying":{"resume_from":"Hashing","retry_count":1,"last_error":"x"}})", "failed", "/x",
                                   R"({"ReplaceInWorkspace":{"workspace_id":"W2","file_id":"f"}})", 20, "r.txt");
    // A target that cannot be parsed leaves both ids null; the job is still listed, so the user
    // can retry or cancel it.
    const int broken = upload_job(kFailedState, "failed", "/x", "not a target", 20, "b.txt");
    // The newest row with a Failed state, yet active by category. It must be missing from the
    // entries and from the total, since the category decides.
    upload_job(kFailedState, "active", "/x", R"({"AddToShare":{"share_id":"S1","parent_folder_id":"F"}})", 30);
    auto r = call("list_failed_uploads", {{"limit", 10}, {"offset", 0}});
    ASSERT_TRUE(r.ok) << r.text;
    const auto stamp = [](int s) { return db::rfc3339(kStart + std::chrono::seconds(s)); };
    EXPECT_EQ(r.text,
              fmt::format(R"({{"total":3,"offset":0,"entries":[)"
                          R"({{"id":{},"file_name":"b.txt","file_size":10,"error_reason":"Quota exceeded","created_at":"2027-01-01T00:00:00+00:00","updated_at":"{}","workspace_id":null,"share_id":null}},)"
                          R"({{"id":{},"file_name":"r.txt","file_size":10,"error_reason":"Unknown error","created_at":"2027-01-01T00:00:00+00:00","updated_at":"{}","workspace_id":"W2","share_id":null}},)"
                          R"({{"id":{},"file_name":"s.txt","file_size":10,"error_reason":"Quota exceeded","created_at":"2027-01-01T00:00:00+00:00","updated_at":"{}","workspace_id":null,"share_id":"S1"}}]}})",
                          broken, stamp(20), replace, stamp(20), share, stamp(10)));
}

TEST_F(UploadCommandsTest, PageSizeIsClampedAndOffsetEchoed) {
    // Each job is updated one second after the one before, so the last inserted is the newest.
    for (int i = 0; i < 205; ++i) upload_job(kFailedState, "failed", "/x", "{}", i);
    struct Case {
        std::uint32_t limit, offset;
        // A limit of 0 is raised to 1 and 1000 is cut to 200. Offset 200 leaves 5 of the 205, and
        // 205 leaves none. The last offset is beyond a signed 32-bit integer (2,147,483,647) and
        // must be echoed unchanged, not wrapped to a negative one.
        std::size_t entries;
    } cases[] = {{0, 0, 1}, {1000, 0, 200}, {10, 200, 5}, {10, 205, 0}, {10, 4000000000u, 0}};
    for (const auto& c : cases) {
        auto r = call("list_failed_uploads", {{"limit", c.limit}, {"offset", c.offset}});
        ASSERT_TRUE(r.ok) << r.text;
        // The total covers all failed jobs whatever the page, so a page past the end still tells
        // the caller how many there are.
        EXPECT_EQ(r.value["total"], 205);
        EXPECT_EQ(r.value["offset"], c.offset);
        EXPECT_EQ(r.value["entries"].size(), c.entries) << c.limit << " " << c.offset;
    }
    // limit 0 is the newest one
    EXPECT_EQ(call("list_failed_uploads", {{"limit", 0}, {"offset", 0}}).value["entries"][0]["id"], 205);
}

TEST_F(UploadCommandsTest, ListAnswersTheDatabaseErrorOrNoConnection) {
    sql("DROP TABLE upload_chunks");
    sql("DROP TABLE upload_jobs");
    auto r = call("list_failed_uploads", {{"limit", 1}, {"offset", 0}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "no such table: upload_jobs");
    app->clear_db_pool();
    EXPECT_EQ(call("list_failed_uploads", {{"limit", 1}, {"offset", 0}}).error(), "No database connection");
}

// The session stays: the pipeline asks the service which of its chunks it still holds.
TEST_F(UploadCommandsTest, RetryResetsTheJobKeepsItsSessionAndChunksAndWakesTheProcessor) {
    const int id = upload_job(kFailedState, "failed", "/staged/a", R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F1"}})");
    // Gives the columns values that a new job would not have, so the reset shows: retry_count goes
    // from 4 to 0 and next_chunk_order from 3 to 1, while the session must stay 's'.
    sql(fmt::format("UPDATE upload_jobs SET retry_count = 4, next_chunk_order = 3, file_hash = 'h', api_session_id = 's' WHERE id = {}", id));
    chunks(id, 3, 2);
    // Moves the time on, so a refreshed updated_at can be told from the one the job was created
    // with.
    clock->advance(std::chrono::seconds(90));
    auto r = call("retry_upload", {{"jobId", id}});
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    // All conditions are joined in one expression that yields 1 only if every column is right. On
    // a failure, query the columns one by one to find the culprit.
    EXPECT_EQ(scalar(fmt::format("SELECT state_json = '\"Pending\"' AND status_category = 'active' AND retry_count = 0 AND "
                                 "next_chunk_order = 1 AND file_hash = '' AND api_session_id = 's' AND updated_at = '{}' AND "
                                 "file_name = 'a.txt' AND temp_file_path = '/staged/a' AND created_at = '2027-01-01T00:00:00+00:00' "
                                 "FROM upload_jobs WHERE id = {}",
                                 db::rfc3339(kStart + std::chrono::seconds(90)), id)),
              1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks"), 3);
    EXPECT_EQ(wakes(), 1);
    EXPECT_EQ(events(), std::vector<std::string>{"sync-status-changed null"});
    EXPECT_TRUE(capture.contains("Requeued failed upload for retry"));
}

TEST_F(UploadCommandsTest, RetryOfNoFailedJobIsAnErrorWithoutSideEffects) {
    const int active = upload_job("\"Pending\"", "active");
    // Id 7 does not exist and the other job is not failed. Both get the same error, so the caller
    // cannot tell them apart.
    for (int id : {7, active}) {
        auto r = call("retry_upload", {{"jobId", id}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), fmt::format("No failed upload job with id {}", id));
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(wakes(), 0);
}

TEST_F(UploadCommandsTest, RetryAllRequeuesOnlyFailedJobs) {
    for (int i = 0; i < 3; ++i) upload_job(kFailedState, "failed");
    // Paused by the user, so a retry of all failed jobs must not set it going.
    const int paused = upload_job(R"({"Paused":{"resume_from":"Pending"}})", "paused");
    EXPECT_EQ(call("retry_all_failed_uploads").text, "3");
    EXPECT_EQ(scalar(fmt::format("SELECT status_category = 'paused' FROM upload_jobs WHERE id = {}", paused)), 1);
    EXPECT_EQ(call("retry_all_failed_uploads").text, "0");
    EXPECT_EQ(wakes(), 1);  // the signal holds one permit
    // The second call requeued nothing and still emitted its event.
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(UploadCommandsTest, CancelDropsTheFailedJobItsChunksAndCopy) {
    const fs::path copy = dir.path / "staged.bin";
    std::ofstream(copy) << "x";
    const int id = upload_job(kFailedState, "failed", copy.string());
    chunks(id, 2, 0);
    // This copy was never written. Cancelling must treat that as done and log no warning.
    const int gone = upload_job(kFailedState, "failed", (dir.path / "never-there").string());
    file("workspace", "temp_orphan", "W1", "W1", "orphan.txt");
    capture.clear();
    for (int job : {id, gone}) EXPECT_EQ(call("cancel_upload", {{"jobId", job}}).text, "null");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 0);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(capture.contains("Failed to remove temp file for cancelled upload"));
    EXPECT_TRUE(capture.contains("Cancelled failed upload"));
    EXPECT_EQ(events().size(), 2u);
    // Dropping failed jobs gives the processor nothing new to do, so it is not woken, unlike after
    // a retry.
    EXPECT_EQ(wakes(), 0);
}

// Unlike a retry, a cancel that finds no failed job succeeds. It still emits its event, but leaves
// the row and the copy alone, so a running upload cannot be cancelled this way.
TEST_F(UploadCommandsTest, CancelOfAJobThatIsNotFailedSucceedsAndDeletesNothing) {
    const fs::path copy = dir.path / "running.bin";
    std::ofstream(copy) << "x";
    const int active = upload_job("\"Pending\"", "active", copy.string());
    capture.clear();
    for (int id : {active, 99}) EXPECT_EQ(call("cancel_upload", {{"jobId", id}}).text, "null");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_FALSE(capture.contains("Cancelled failed upload"));
    EXPECT_EQ(events(), (std::vector<std::string>{"sync-status-changed null", "sync-status-changed null"}));
}

TEST_F(UploadCommandsTest, CancelAllFailedRemovesEachCopyAndCountsEvenWhenOneStays) {
    const fs::path copy = dir.path / "one.bin";
    std::ofstream(copy) << "x";
    const fs::path busy = dir.path / "busy";
    // The entry inside keeps the directory from being removed, so one of the two removals fails.
    fs::create_directories(busy / "held");
    upload_job(kFailedState, "failed", copy.string());
    upload_job(kFailedState, "failed", busy.string());
    upload_job("\"Pending\"", "active");
    capture.clear();
    // Counts the jobs deleted, not the copies: one copy stays on disk and the answer is still 2.
    // The pending job is the row that remains.
    EXPECT_EQ(call("cancel_all_failed_uploads").text, "2");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
    const auto lines = capture.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Failed to remove temp file for cancelled upload") != std::string::npos; }),
              1);
    EXPECT_TRUE(capture.contains("Cancelled all failed uploads"));
    EXPECT_EQ(events(), std::vector<std::string>{"sync-status-changed null"});
    EXPECT_EQ(call("cancel_all_failed_uploads").text, "0");
}

TEST_F(UploadCommandsTest, CancelAllFailedThatCannotDeleteRemovesNoFile) {
    const fs::path copy = dir.path / "kept.bin";
    std::ofstream(copy) << "x";
    upload_job(kFailedState, "failed", copy.string());
    // Both commands must report the refusal and leave the file: a job that could not be deleted
    // still needs its copy for a later retry.
    sql("CREATE TRIGGER refuse BEFORE DELETE ON upload_jobs BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    for (const char* command : {"cancel_all_failed_uploads", "cancel_upload"}) {
        // The job is the first in this database, so its id is 1. The other command takes no
        // arguments and gets an empty object.
        auto r = call(command, std::string(command) == "cancel_upload" ? Json{{"jobId", 1}} : Json::object());
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.error(), "refused by trigger");
    }
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(UploadCommandsTest, LoggedOutEveryRetryAndCancelAnswersNoConnection) {
    app->clear_db_pool();
    for (auto [command, args] : {std::pair{"retry_upload", Json{{"jobId", 1}}}, {"cancel_upload", Json{{"jobId", 1}}},
                                 {"retry_all_failed_uploads", Json::object()}, {"cancel_all_failed_uploads", Json::object()}})
        EXPECT_EQ(call(command, args).error(), "No database connection") << command;
    // A command refused for want of a connection changed nothing, so it must not announce a change
    // either.
    EXPECT_TRUE(events().empty());
}

// Points the settings lookup at a directory of the test's own through XDG_CONFIG_HOME, so storing
// a limit does not write to the settings of whoever runs the tests.
class UploadConcurrencyTest : public CommandsWorld {
protected:
    void SetUp() override {
        CommandsWorld::SetUp();
        config = dir.path / "config";
        fs::create_directories(config);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    // The variable belongs to the whole process. It is removed here so that a later test does not
    // resolve its settings into this test's directory.
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        CommandsWorld::TearDown();
    }
    fs::path config;
};

TEST_F(UploadConcurrencyTest, SetStoresAppliesAndWakes) {
    app->upload_concurrency->store(4);
    // The values just outside the range 1 to 16. Refusing them must leave the running limit at 4
    // and wake nothing.
    for (std::uint32_t bad : {0u, 17u}) {
        auto r = call("set_max_concurrent_uploads", {{"value", bad}});
        EXPECT_EQ(r.error(), "Concurrency must be between 1 and 16") << bad;
    }
    EXPECT_EQ(call("get_max_concurrent_uploads").text, "4");
    EXPECT_EQ(wakes(), 0);
    EXPECT_EQ(call("set_max_concurrent_uploads", {{"value", 8}}).text, "null");
    EXPECT_EQ(call("get_max_concurrent_uploads").text, "8");
    // The wake lets the processor act on the new limit without waiting for other work to arrive.
    EXPECT_EQ(wakes(), 1);
    EXPECT_TRUE(capture.contains("Upload concurrency changed"));
    // Reads the file itself, since the getter above would answer 8 even if the value had been kept
    // in memory alone.
    std::ifstream stored(base::resolve_app_data_path({base::kSettingsFileName}));
    EXPECT_EQ(Json::parse(stored)["max_concurrent_uploads"], 8);
    EXPECT_EQ(base::read_max_concurrent_uploads(), 8u);  // what the next start loads
    EXPECT_EQ(call("get_max_concurrent_uploads_bounds").text, R"({"min":1,"max":16,"default":4})");
}

TEST_F(UploadConcurrencyTest, AStoreThatCannotBeOpenedKeepsTheRunningLimit) {
    app->upload_concurrency->store(4);
    // A directory where the settings file should be makes opening it fail.
    fs::create_directories(base::resolve_app_data_path({base::kSettingsFileName}));
    auto r = call("set_max_concurrent_uploads", {{"value", 8}});
    EXPECT_FALSE(r.ok);
    // Only the start is compared, as the rest depends on the underlying error.
    EXPECT_TRUE(r.error().starts_with("Failed to open store: ")) << r.text;
    // The limit is stored before it is applied: had it been applied first, 8 would be running now
    // and lost at the next start.
    EXPECT_EQ(call("get_max_concurrent_uploads").text, "4");
    EXPECT_EQ(wakes(), 0);
}

}  // namespace
}  // namespace quilta::commands::testing
