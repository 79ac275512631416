// The upload commands against the real upload processor: the fake service over HTTP, a real
// SQLite file, the commands through the dispatcher reaching the processor's own wake. The
// processor runs on the real clock, as in the program; every wait is a bounded poll.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/commands/commands_world.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"
#include "tests/support/quiet_upload_services.hpp"
#include "upload/insert.hpp"
#include "upload/processor.hpp"
#include "upload/scheduler.hpp"

namespace quilta::commands::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine under the sanitizers; the polls end as soon as the state shows.
constexpr auto kPatience = 60s;

template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class UploadsEndToEnd : public ServiceCommandsWorld {
protected:
    void SetUp() override {
        // The processor's waits and backoffs follow the real clock.
        app = std::make_shared<state::AppState>(rt::Clock::system(), 4);
        ServiceCommandsWorld::SetUp();
        storage = fake::install_storage_handlers(*fake);
        uploads = fake::install_upload_handlers(*fake);
        {
            std::lock_guard lock(storage->mutex);
            storage->container("workspace", "W1");
        }
        // addfile places the bytes the upload session assembled.
        fake::place_completed_uploads_in(*uploads, storage);
        app->connectivity->online.store(true);
        services = quilta::testing::quiet_upload_services();
        start_processor();
    }
    void TearDown() override {
        uploads->release_held_chunks();
        stop_processor();
        processor = {};
        ServiceCommandsWorld::TearDown();
    }
    void start_processor() {
        // Installs its wake in the state: the commands' wakes reach this processor.
        processor = upload::make_upload_processor({app, {}, services});
        token = {};
        ended = std::make_shared<std::atomic<bool>>(false);
        rt::spawn_detached(rt::Runtime::global().executor(),
                           [](upload::UploadProcessor p, rt::CancellationToken t, std::shared_ptr<std::atomic<bool>> ended) -> rt::Task<void> {
                               auto run = p.run(t);
                               co_await std::move(run);
                               ended->store(true);
                           }(processor, token, ended),
                           "upload processor under test");
    }
    void stop_processor() {
        token.cancel();
        processor.wake->notify();
        EXPECT_TRUE(eventually([&] { return ended->load() && processor.claims->size() == 0; }));
    }
    db::PoolConfig pool_config() override {
        // The chunk tasks commit while the commands read: the program's own busy timeout.
        auto c = ServiceCommandsWorld::pool_config();
        c.busy_timeout_ms = db::PoolConfig{}.busy_timeout_ms;
        return c;
    }

    // A staged copy queued for the root of W1 a minute ago (past the wait for further writes), as a
    // local creation queues it; returns its job id.
    int queue(const std::string& name, const std::string& content) {
        const auto staged = dir.path / (name + ".staged");
        std::ofstream(staged, std::ios::binary) << content;
        auto conn = app->get_db_connection();
        EXPECT_TRUE(conn);
        if (!conn) return -1;
        const upload::UploadTarget target{upload::UploadTarget::AddToWorkspace{"W1", "root"}};
        auto inserted = upload::insert_upload_job(*conn, name, staged.string(), target, std::nullopt, db::wall_now() - 60s);
        EXPECT_TRUE(inserted && *inserted) << name;
        conn.reset();
        app->wake_upload_processor();
        return static_cast<int>(scalar("SELECT MAX(id) FROM upload_jobs"));
    }
    // Waits until the failed list holds one upload; `page` is its last answer.
    bool failed_list_shows_one(Json& page) {
        return eventually([&] {
            auto r = call("list_failed_uploads", {{"limit", 10}, {"offset", 0}});
            page = r.value;
            return r.ok && page["total"] == 1;
        });
    }
    std::string status() {
        auto r = call("get_sync_status");
        EXPECT_TRUE(r.ok) << r.text;
        return r.text;
    }
    std::map<std::string, std::string> remote_files() {
        std::map<std::string, std::string> out;
        std::lock_guard lock(storage->mutex);
        for (const auto& [id, n] : storage->container("workspace", "W1").nodes)
            if (n.type == "file") out[n.name] = n.content.value_or("<generated>");
        return out;
    }
    std::size_t held() {
        std::lock_guard lock(uploads->mutex);
        return uploads->held_now;
    }
    void hold_next_chunks() {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from = uploads->chunk_requests + 1;
    }
    std::size_t sessions() {
        std::lock_guard lock(uploads->mutex);
        return uploads->sessions.size();
    }
    std::int64_t rows() { return scalar("SELECT COUNT(*) FROM upload_jobs"); }
    // Every row gone and every driver ended (the staged copy goes just before a driver ends).
    bool drained() { return rows() == 0 && processor.claims->size() == 0; }

    std::shared_ptr<fake::StorageEndpoints> storage;
    std::shared_ptr<fake::UploadEndpoints> uploads;
    upload::UploadServices services;
    upload::UploadProcessor processor;
    rt::CancellationToken token;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(UploadsEndToEnd, ARefusedUploadListsAsFailedAndItsRetryCompletesIt) {
    {
        std::lock_guard lock(uploads->mutex);
        uploads->refuse = fake::UploadEndpoints::Refusal{1, 403, 1, "Chunk refused"};
    }
    const int id = queue("report.txt", "quarterly figures\n");
    Json page;
    ASSERT_TRUE(failed_list_shows_one(page)) << page.dump();
    const auto& entry = page["entries"][0];
    EXPECT_EQ(entry["id"], id);
    EXPECT_EQ(entry["file_name"], "report.txt");
    EXPECT_EQ(entry["workspace_id"], "W1");
    EXPECT_NE(entry["error_reason"].get<std::string>().find("Chunk refused"), std::string::npos) << entry.dump();
    EXPECT_TRUE(remote_files().empty());

    // Held at the fake, the retried upload is seen running.
    hold_next_chunks();
    auto retried = call("retry_upload", {{"jobId", id}});
    ASSERT_TRUE(retried.ok) << retried.text;
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    const auto running = Json::parse(status());
    ASSERT_TRUE(running.contains("Syncing")) << running.dump();
    EXPECT_EQ(running["Syncing"]["uploading_count"], 1);
    EXPECT_EQ(call("list_failed_uploads", {{"limit", 10}, {"offset", 0}}).value["total"], 0);

    uploads->release_held_chunks();
    ASSERT_TRUE(eventually([&] { return drained(); }));
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"report.txt", "quarterly figures\n"}}));
    EXPECT_EQ(status(), R"("Connected")");
    EXPECT_FALSE(fs::exists(dir.path / "report.txt.staged"));
}

// Upload limits the service refuses for a folder end the upload with the service's reason in the
// failed list, instead of a job that waits for ever; once the service gives them, Retry completes it.
TEST_F(UploadsEndToEnd, RefusedUploadLimitsListTheUploadAsFailedWithTheServicesReason) {
    fake->script("v1.0/upload/limits/",
                 fake::Script::status(403, R"({"result":false,"error":{"code":1,"text":"Uploads are closed here"}})").repeat(-1));
    const int id = queue("limits.txt", "held back\n");
    Json page;
    ASSERT_TRUE(failed_list_shows_one(page)) << page.dump();
    EXPECT_EQ(page["entries"][0]["id"], id);
    EXPECT_NE(page["entries"][0]["error_reason"].get<std::string>().find("Uploads are closed here"), std::string::npos)
        << page.dump();

    fake->clear_scripts();
    ASSERT_TRUE(call("retry_upload", {{"jobId", id}}).ok);
    ASSERT_TRUE(eventually([&] { return drained(); })) << rows();
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"limits.txt", "held back\n"}}));
}

TEST_F(UploadsEndToEnd, PauseHoldsTheQueueBehindAHeldUploadAndContinueCompletesEveryJob) {
    app->upload_concurrency->store(1);
    hold_next_chunks();
    const std::map<std::string, std::string> files{{"a.txt", "first\n"}, {"b.txt", "second\n"}, {"c.txt", "third\n"}};
    for (const auto& [name, content] : files) queue(name, content);
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    EXPECT_EQ(sessions(), 1u);

    ASSERT_TRUE(call("pause_sync").ok);
    EXPECT_EQ(status(), R"("Paused")");
    uploads->release_held_chunks();
    // The chunk in flight ends and its driver with it, the file not placed; nothing queued behind
    // it, nor a file queued during the pause, is started while paused, not even by a pass made
    // here on purpose.
    ASSERT_TRUE(eventually([&] { return processor.claims->size() == 0; }));
    queue("d.txt", "during the pause\n");
    rt::block_on(upload::dispatch_upload_batch(processor, token));
    EXPECT_EQ(processor.claims->size(), 0u);
    EXPECT_EQ(sessions(), 1u);
    EXPECT_TRUE(remote_files().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs WHERE status_category = 'paused'"), 2);
    EXPECT_EQ(status(), R"("Paused")");

    ASSERT_TRUE(call("resume_sync").ok);
    ASSERT_TRUE(eventually([&] { return drained(); })) << rows();
    auto all = files;
    all["d.txt"] = "during the pause\n";
    EXPECT_EQ(remote_files(), all);
    EXPECT_EQ(status(), R"("Connected")");
    std::lock_guard lock(uploads->mutex);
    EXPECT_EQ(uploads->high_water, 1);
}

// Uploads held back when the program stopped, by the user's Pause or by an outage, go up once it
// starts again: a new process holds no pause.
TEST_F(UploadsEndToEnd, UploadsHeldBackWhenTheProgramStoppedGoUpAfterItStartsAgain) {
    for (const bool outage : {false, true}) {
        SCOPED_TRACE(outage ? "paused by an outage" : "paused by the user");
        const std::string prefix = outage ? "outage-" : "pause-";
        if (outage) {
            app->connectivity->online.store(false);
        } else {
            ASSERT_TRUE(call("pause_sync").ok);
        }
        const std::map<std::string, std::string> files{{prefix + "a.txt", "first\n"}, {prefix + "b.txt", "second\n"}};
        for (const auto& [name, content] : files) queue(name, content);
        // A second Pause marks the jobs queued since the first, as it does in the program.
        if (!outage) {
            ASSERT_TRUE(call("pause_sync").ok);
        }
        ASSERT_TRUE(eventually([&] { return scalar("SELECT COUNT(*) FROM upload_jobs WHERE status_category = 'paused'") == 2; }));
        EXPECT_EQ(sessions(), 0u);

        stop_processor();
        // The program starts again: online, nobody has paused.
        app->connectivity->online.store(true);
        app->cadence.sync_paused_by_user.store(false);
        start_processor();
        ASSERT_TRUE(eventually([&] { return drained(); })) << rows();
        EXPECT_EQ(remote_files(), files);
        EXPECT_EQ(status(), R"("Connected")");
        std::lock_guard slock(storage->mutex);
        storage->containers.erase("workspace/W1");
        storage->container("workspace", "W1");
        std::lock_guard ulock(uploads->mutex);
        uploads->sessions.clear();
    }
}

// "Cancel uploads" cancels what it can still stop and says so: a file whose placement has begun
// (its request is with the service) is placed and not counted, one still sending chunks is not
// placed.
TEST_F(UploadsEndToEnd, CancelUploadsPlacesNothingItCounts) {
    app->upload_concurrency->store(2);
    auto hold = fake::Script::fault_of(fake::Fault::Hold);
    hold.hold_limit = kPatience;
    fake->script("v1.0/workspace/W1/storage/root/addfile/", hold);
    queue("finishing.txt", "being placed\n");
    ASSERT_TRUE(eventually([&] { return fake->held() == 1; }));
    hold_next_chunks();
    queue("sending.txt", "still sending\n");
    ASSERT_TRUE(eventually([&] { return held() == 1; }));

    auto cancelled = call("cancel_all_uploads");
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    EXPECT_EQ(cancelled.value, 1);
    EXPECT_EQ(rows(), 1);
    fake->release_held();
    uploads->release_held_chunks();
    ASSERT_TRUE(eventually([&] { return drained(); })) << rows();
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"finishing.txt", "being placed\n"}}));
    EXPECT_EQ(status(), R"("Connected")");
}

}  // namespace
}  // namespace quilta::commands::testing
