// The processor's run loop on a manual clock: waiting for the database, the first pass, the drain
// and pause on a connectivity loss, the resume when it returns, and the stop.
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/upload/pipeline_fixture.hpp"

namespace quilta::upload::testing {
namespace {

using namespace std::chrono_literals;

class ProcessorLoopTest : public PipelineTest {
protected:
    void start() {
        done = std::make_shared<std::atomic<bool>>(false);
        rt::spawn_detached(ex(), [](UploadProcessor p, rt::CancellationToken t, std::shared_ptr<std::atomic<bool>> d) -> rt::Task<void> {
            auto run = p.run(t);
            co_await std::move(run);
            d->store(true);
        }(processor, token, done), "upload processor under test");
        clock->settle();
    }
    void TearDown() override {
        token.cancel();
        clock->settle();
        // Failed before they are let go: a driver that read Finishing would place its file.
        exec("UPDATE upload_jobs SET state_json = '{\"Failed\":{\"reason\":\"x\"}}'");
        guards.clear();
        clock->advance_and_settle(11s);
        EXPECT_TRUE(done->load());
        PipelineTest::TearDown();
    }
    std::int32_t held_job(int n) {
        const std::string w = "W" + std::to_string(n);
        const auto id = job_row(R"({"ReplaceInWorkspace":{"workspace_id":")" + w + R"(","file_id":"f1"}})", staged(w + ".tmp", "x"),
                                R"("Finishing")");
        exec("UPDATE upload_jobs SET api_session_id = 'us-x' WHERE id = " + std::to_string(id));
        auto lock = processor.finalize_locks->for_container({state::ContainerKey::Kind::Workspace, w});
        guards.push_back(rt::block_on(lock->lock()));
        return id;
    }
    rt::CancellationToken token;
    std::shared_ptr<std::atomic<bool>> done;
    std::vector<rt::AsyncMutex::Guard> guards;
};

TEST_F(ProcessorLoopTest, WaitsForTheDatabaseAndStopsQuietlyBeforeIt) {
    app->clear_db_pool();
    log::Capture capture;
    start();
    clock->advance_and_settle(4s);
    EXPECT_TRUE(capture.contains("UploadProcessor waiting for DB pool..."));
    token.cancel();
    clock->settle();
    EXPECT_TRUE(done->load());
    EXPECT_TRUE(capture.contains("UploadProcessor stopped before DB pool was ready"));
    EXPECT_FALSE(capture.contains("UploadProcessor stopped"));
    app->set_db_pool(pool());
}

TEST_F(ProcessorLoopTest, ALostConnectionDrainsAndPausesAndItsReturnResumesEveryPausedJob) {
    const auto a = held_job(1);
    const auto b = held_job(2);
    log::Capture capture;
    start();
    EXPECT_TRUE(capture.contains("UploadProcessor: recovering incomplete jobs from previous run"));
    // Paused in this run, as the user's Pause leaves a row.
    const auto user_paused = job_row(R"({"AddToWorkspace":{"workspace_id":"W9","parent_folder_id":"root"}})", staged("p.tmp", "p"),
                                     R"("Pending")");
    exec("UPDATE upload_jobs SET status_category = 'paused' WHERE id = " + std::to_string(user_paused));
    // Once resumed it runs at once: held at placement like the others, it stays active to be seen.
    guards.push_back(rt::block_on(processor.finalize_locks->for_container({state::ContainerKey::Kind::Workspace, "W9"})->lock()));
    EXPECT_EQ(processor.claims->size(), 0u) << "nothing changed in the recovery: the first pass waits for the poll";
    clock->advance_and_settle(5s);
    EXPECT_TRUE(processor.claims->contains(a) && processor.claims->contains(b));

    app->connectivity->online.store(false);
    processor.wake->notify();
    clock->settle();
    clock->advance_and_settle(11s);
    EXPECT_TRUE(capture.contains("Upload jobs still in flight after drain timeout — proceeding anyway"));
    EXPECT_TRUE(capture.contains("Paused active uploads due to connectivity loss"));
    EXPECT_EQ(job(a).status_category, "paused");
    EXPECT_EQ(job(b).status_category, "paused");

    app->connectivity->online.store(true);
    processor.wake->notify();
    clock->settle();
    EXPECT_TRUE(capture.contains("Resumed paused uploads after connectivity restored"));
    for (auto id : {a, b, user_paused}) EXPECT_EQ(job(id).status_category, "active") << id;

    capture.clear();
    token.cancel();
    clock->settle();
    clock->advance_and_settle(11s);
    EXPECT_TRUE(capture.contains("UploadProcessor stopping"));
    EXPECT_TRUE(capture.contains("UploadProcessor stopped"));
}

class WakeDuringPassTest : public ProcessorLoopTest {
protected:
    quilta::testing::DbFaultPlan plan;  // before the pool opens its connections: its hook runs code mid-pass
};

TEST_F(WakeDuringPassTest, TwoWakesDuringAPassGiveExactlyOneMorePass) {
    log::Capture capture;
    start();
    auto passes = [&] {
        const auto m = capture.messages();
        return std::count(m.begin(), m.end(), "UploadProcessor woken by notify");
    };
    // The pass's load of the jobs: the two wakes arrive while it runs.
    plan.before_statement("SELECT id, file_name", [this] {
        processor.wake->notify();
        processor.wake->notify();
    });
    processor.wake->notify();
    clock->settle();
    EXPECT_EQ(passes(), 2);
    clock->advance_and_settle(4s);  // short of the next poll
    EXPECT_EQ(passes(), 2);
}

}  // namespace
}  // namespace quilta::upload::testing
