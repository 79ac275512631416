// An upload whose run is cut short by the database: a failed statement anywhere in its life, or
// a database that is full mid-chunks. A fresh processor on the same file settles it as a clean
// run would, with the file placed once. And a known file rewritten while its replace upload runs.
#include <future>

#include "state/digest.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/upload/full_disk.hpp"
#include "tests/upload/pipeline_fixture.hpp"
#include "upload/insert.hpp"
#include "upload/recovery.hpp"

namespace quilta::upload::testing {
namespace {

using namespace std::chrono_literals;

class DatabaseFaultTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        exec("PRAGMA synchronous = OFF");  // the loops reseed and rerun many times; no flush is under test
        std::lock_guard lock(account->mutex);
        account->default_upload_limits["chunk_size"] = 8;  // "quarterly numbers" goes in three chunks
    }

    // The job of a new file, the fake and the processor as before any run.
    std::int32_t seed() {
        exec("DELETE FROM upload_jobs; DELETE FROM upload_chunks; DELETE FROM workspace_files; DELETE FROM transfer_history; "
             "DELETE FROM file_history; DELETE FROM upload_limits");
        {
            std::lock_guard lock(storage->mutex);
            storage->containers.clear();
            storage->container("workspace", "W1");
            storage->uploads.clear();
        }
        {
            std::lock_guard lock(uploads->mutex);
            uploads->sessions.clear();
            uploads->chunk_log.clear();
            uploads->complete_requests = 0;
        }
        restart();
        return new_file_job("quarterly numbers");
    }
    // What a new start of the program has: a processor that knows nothing of the last one.
    void restart() {
        app->clear_upload_tracking();
        processor = make_upload_processor(processor.app, cleanup_upload_job);
    }
    // The restart's recovery and as many passes as the backoffs need.
    void settle() {
        restart();
        rt::block_on(recover_upload_jobs(processor));
        for (int pass = 0; pass < 8; ++pass) {
            auto left = db::load_processable_upload_jobs(conn(), "active", "retrying", 10);
            ASSERT_TRUE(left);
            if (left->empty()) break;
            clock->advance(301s);
            for (const auto& j : *left) drive(j.id);
        }
    }
    std::vector<std::string> end_state() {
        std::vector<std::string> out;
        {
            std::lock_guard lock(storage->mutex);
            for (const auto& [nid, node] : storage->container("workspace", "W1").nodes)
                if (node.type == "file") out.push_back("remote " + node.name + " = " + node.content.value_or("<generated>"));
        }
        auto rows = [&](const std::string& label, const std::string& sql) {
            SQLite::Statement q(conn().db(), sql);
            while (q.executeStep()) out.push_back(label + " " + q.getColumn(0).getString());
        };
        rows("job", "SELECT state_json FROM upload_jobs");
        rows("chunks", "SELECT COUNT(*) FROM upload_chunks");
        rows("temp row placed", "SELECT server_file_id IS NOT NULL FROM workspace_files WHERE file_id = 'temp_7'");
        rows("history", "SELECT file_name || ' ' || status FROM transfer_history WHERE status != 'completed' ORDER BY 1");
        // A history write that fails is dropped by design (logged); a second one would mean a
        // second placement.
        const long long completed = scalar("SELECT COUNT(*) FROM transfer_history WHERE status = 'completed'");
        out.push_back(completed <= 1 ? "at most one completed upload" : "completed uploads " + std::to_string(completed));
        out.push_back(notes() <= 1 ? "at most one completed note" : "completed notes " + std::to_string(notes()));
        out.push_back(std::string("copy ") + (std::filesystem::exists(dir.path / "temp_7.tmp") ? "kept" : "gone"));
        {
            std::lock_guard lock(uploads->mutex);
            int sessions_done = 0;
            for (const auto& [sid, s] : uploads->sessions) sessions_done += s.completed ? 1 : 0;
            out.push_back("completed sessions " + std::to_string(sessions_done));
        }
        return out;
    }

    long long notes() { return scalar("SELECT COUNT(*) FROM file_history WHERE change_data LIKE '%upload_completed%'"); }

    quilta::testing::DbFaultPlan plan;  // before the pool opens its connections
};

TEST_F(DatabaseFaultTest, AStatementFailingAnywhereInAnUploadEndsAfterARestartAsACleanRunDoes) {
    const auto clean = seed();
    drive(clean);
    settle();
    const auto expected = end_state();
    ASSERT_EQ(expected.front(), "remote report.bin = quarterly numbers");
    ASSERT_NE(expected[1].substr(0, 6), "remote");
    ASSERT_EQ(notes(), 1);
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE status = 'completed'"), 1);

    for (std::uint64_t n = 0;; ++n) {
        SCOPED_TRACE("statement " + std::to_string(n));
        const auto id = seed();
        auto row = job(id);  // read before arming: the test's own statements are not under test
        ASSERT_TRUE(processor.claims->insert(id));
        plan.arm(n);
        rt::block_on(upload_job_run(processor, UploadClaim(processor.claims, id), {}, std::move(row), "report.bin"));
        plan.disarm();
        if (!plan.fired()) break;
        settle();
        EXPECT_EQ(end_state(), expected);
    }
}

class DiskFullTest : public PipelineTest {
protected:
    DiskFullTest() { FullDisk::install(); }  // before the pool opens its connections
    void SetUp() override {
        PipelineTest::SetUp();
        std::lock_guard lock(account->mutex);
        account->default_upload_limits["chunk_size"] = 4;  // "quarterly numbers" goes in five chunks
    }
    void TearDown() override {
        FullDisk::set_full(false);
        PipelineTest::TearDown();
    }
};

TEST_F(DiskFullTest, AFullDiskMidChunksStopsTheUploadAndItEndsAsWithoutOnceThereIsRoom) {
    processor.concurrency->store(1);  // one chunk at a time: the disk fills between two of them
    processor.slots->apply_configured();
    const auto id = new_file_job("quarterly numbers");
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from = 2;
    }
    log::Capture capture;
    auto driver = std::async(std::launch::async, [&] { drive(id); });
    uploads->wait_held(1);
    FullDisk::set_full(true);
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from.reset();
    }
    uploads->release_held_chunks();
    driver.get();
    drive(id);  // the next pass, still full
    clock->advance(301s);
    drive(id);

    bool named = false;
    for (const auto& line : capture.lines())
        named = named || (line.find("Upload step error") != std::string::npos && line.find("database or disk is full") != std::string::npos);
    EXPECT_TRUE(named) << "the step error says what happened";
    EXPECT_EQ(completes(), 0u);
    EXPECT_TRUE(remote_files().empty());
    std::uint64_t sent = 0;
    std::set<std::int32_t> held;
    {
        std::lock_guard lock(uploads->mutex);
        sent = uploads->chunk_log.size();
        for (const auto& e : uploads->chunk_log)
            if (e.status == 200) held.insert(e.order);
    }
    EXPECT_LE(sent, 5u) << "a full disk does not make the upload spin";
    FullDisk::set_full(false);
    SQLite::Statement done(conn().db(), "SELECT chunk_order FROM upload_chunks WHERE job_id = ? AND state = 'done'");
    done.bind(1, id);
    while (done.executeStep()) EXPECT_TRUE(held.count(done.getColumn(0).getInt())) << "chunk " << done.getColumn(0).getInt();

    clock->advance(301s);
    drive(id);
    EXPECT_EQ(state_of(id), "<gone>");
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.bin", "quarterly numbers"}}));
    EXPECT_EQ(completes(), 1u);
    EXPECT_FALSE(text("SELECT COALESCE(server_file_id, '') FROM workspace_files WHERE file_id = 'temp_7'").empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "temp_7.tmp"));
}

// A known file "report.txt" (f1) the user edits twice: each edit is staged and queued for
// replacement as local change detection does it, the second while the first upload runs.
class RewriteTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        {
            std::lock_guard lock(account->mutex);
            account->default_upload_limits["chunk_size"] = 8;
        }
        {
            std::lock_guard lock(storage->mutex);
            storage->add_file("workspace", "W1", "root", "f1", "report.txt", 8, "h0", std::string("original"));
        }
        add_file_row(conn().db(), "workspace_files", "f1", "f1");
        exec("UPDATE workspace_files SET workspace_id = 'W1', name = 'report.txt', hash = 'h0', hash_algo = 'sha256'");
    }
    // The user saves `content`; its staged copy's SHA-384 is kept in `staged_sha384`.
    std::int32_t edit(const std::string& content) {
        std::ofstream(dir.path / "report.txt", std::ios::binary | std::ios::trunc) << content;
        const auto copy = dir.path / ("temp_" + std::to_string(staged_sha384.size() + 1) + ".tmp");
        std::filesystem::copy_file(dir.path / "report.txt", copy);
        staged_sha384.insert(fake::file_sha384(copy));
        auto stamp = state::hash_local_file(copy, "sha256");
        EXPECT_TRUE(stamp);
        const UploadTarget target{UploadTarget::ReplaceInWorkspace{"W1", "f1"}};
        const PendingContent pending{stamp.value_or(""), static_cast<std::int64_t>(content.size())};
        EXPECT_EQ(insert_upload_job(conn(), "report.txt", copy.string(), target, pending, clock->wall_now()), true);
        clock->advance(16s);  // past the debounce of a new job
        return static_cast<std::int32_t>(scalar("SELECT MAX(id) FROM upload_jobs"));
    }
    void drive_to_end(std::int32_t id) {
        for (int pass = 0; pass < 4 && state_of(id) != "<gone>"; ++pass) {
            clock->advance(1s);  // a rewrite of the job's row then reads as progress
            drive(id);
        }
        EXPECT_EQ(state_of(id), "<gone>");
    }
    std::set<std::string> staged_sha384;
};

// The uploads of one file are placed in the order of its edits, and an edit still queued when a
// later one comes is superseded: whichever upload reaches its end first, the service ends with
// the newer edit as the file, no copy beside it and one placement, and no history of a cloud edit.
TEST_F(RewriteTest, TheNewerEditIsTheFileWhicheverUploadEndsFirst) {
    const std::string first = "the first edit of the quarterly report";
    const std::string second = "the second edit, saved while the first was on its way";
    for (const bool first_ends_first : {true, false}) {
        SCOPED_TRACE(first_ends_first ? "the first upload ends first" : "the second upload ends first");
        exec("DELETE FROM upload_jobs; DELETE FROM upload_chunks; DELETE FROM file_history; DELETE FROM transfer_history");
        exec("UPDATE workspace_files SET hash = 'h0', pending_hash = '', pending_size = 0");
        staged_sha384.clear();
        {
            std::lock_guard lock(storage->mutex);
            auto& nodes = storage->container("workspace", "W1").nodes;
            std::erase_if(nodes, [](const auto& n) { return n.second.type == "file" && n.first != "f1"; });
            nodes.at("f1").content = "original";
            nodes.at("f1").hash = "h0";
        }
        {
            std::lock_guard lock(uploads->mutex);
            uploads->sessions.clear();
        }

        const auto a = edit(first);
        std::int32_t b = 0;
        if (first_ends_first) {
            {
                std::lock_guard lock(uploads->mutex);
                uploads->hold_from = 2;  // its first chunk is at the service, the rest wait
            }
            auto driver = std::async(std::launch::async, [&] { drive(a); });
            uploads->wait_held(1);
            b = edit(second);
            {
                std::lock_guard lock(uploads->mutex);
                uploads->hold_from.reset();
            }
            uploads->release_held_chunks();
            driver.get();
            drive_to_end(a);
            drive_to_end(b);
        } else {
            ASSERT_TRUE(run(run_pending_step(processor, job(a))));
            ASSERT_TRUE(run(run_hashing_step(processor, job(a))));
            ASSERT_TRUE(run(run_create_session_step(processor, job(a))));
            b = edit(second);
            drive(b);  // all its chunks sent, it waits for the earlier edit
            EXPECT_EQ(state_of(b), R"("Finishing")");
            EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", "original"}}));
            drive_to_end(a);
            drive_to_end(b);
        }

        std::size_t completed = 0;
        {
            std::lock_guard lock(uploads->mutex);
            for (const auto& [sid, session] : uploads->sessions) {
                if (!session.completed) continue;
                ++completed;
                EXPECT_TRUE(staged_sha384.count(session.assembled_sha384)) << sid << " is no staged copy";
            }
        }
        EXPECT_EQ(completed, 1u) << "the superseded edit is never placed";
        EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", second}}));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history WHERE change_data LIKE '%conflict%'"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE status = 'skipped' AND error_message = "
                         "'Superseded by a later edit'"),
                  1);
        EXPECT_FALSE(std::filesystem::exists(dir.path / "temp_1.tmp"));
        EXPECT_FALSE(std::filesystem::exists(dir.path / "temp_2.tmp"));
        std::filesystem::remove(dir.path / "report.txt");
    }
}

}  // namespace
}  // namespace quilta::upload::testing
