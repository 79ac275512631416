// What programs do through the mount reaches the stored tree and the job queues, and what the
// service changed reaches the mount, with no echo between the two.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/paths.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/deferred_ops.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "db/helpers/db_time.hpp"
#include "local/watcher.hpp"
#include "mutations/processor.hpp"
#include "placeholders/commit.hpp"
#include "placeholders/local_changes.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "stored/notify.hpp"
#include "sync/dirty/worker.hpp"
#include "sync/events_poll/mod.hpp"
#include "sync/long_poll/long_poll.hpp"
#include "sync/mod.hpp"
#include "sync/targeted.hpp"
#include "tests/cloud_filter_callbacks/mounted_fixture.hpp"
#include "tests/cloud_filter_callbacks/watched_mount_fixture.hpp"
#include "tests/support/fake_service/change_feed.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"
#include "tests/support/quick_fast_path.hpp"
#include "tests/support/run_program.hpp"
#include "upload/scheduler.hpp"

namespace quilta::placeholders {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using namespace std::chrono_literals;

quilta::testing::Run run(std::vector<std::string> argv, const fs::path& scratch) {
    return quilta::testing::run_program(std::move(argv), scratch);
}

// A shell that keeps its working directory in one folder and lists it when asked.
class ListingChild {
public:
    explicit ListingChild(const fs::path& dir) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl("/bin/sh", "sh", "-c", "cd \"$1\" || exit 1; while read line; do ls -1; echo ---; done", "sh",
                    dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ListingChild() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // The names the child lists now, in `ls` order.
    std::string list() {
        if (::write(to_, "\n", 1) != 1) return "<write failed>";
        std::string got;
        char c;
        while (got.size() < 4 || got.compare(got.size() - 4, 4, "---\n") != 0) {
            if (::read(from_, &c, 1) != 1) return got + "<eof>";
            got += c;
        }
        return got.substr(0, got.size() - 4);
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

class PlaceholdersEndToEnd : public cfo::testing::MountedRootTest {
protected:
    void SetUp() override {
        MountedRootTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        storage = sign_in_to(*fake);
        seed();
        previous_applier = stored::set_diff_applier(
            [](state::AppState& app, std::vector<cfo::PlaceholderOp> ops) { commit_diff(app, std::move(ops)); });

        cfo::ConnectOptions options;
        options.operations = std::make_shared<cfo::ProviderCallbacks>(std::make_shared<LocalChangeHandler>(),
                                                                       cfo::HydrationOptions{{}, &cache});
        options.serve_with_fuse = true;
        auto connected = cfo::connect_provider(cfo::ProviderApp{app_state, nullptr}, options);
        if (!connected && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << connected.error().message;
        ASSERT_TRUE(connected) << connected.error().message;
        handle = std::move(*connected);
        ASSERT_EQ(run({"ls", "-R", root.string()}, tmp.path()).status, 0);
    }
    void TearDown() override {
        handle.reset();
        stored::set_diff_applier(previous_applier);
        if (fake) fake->release_held(true);
        if (app_state) CallbacksTest::TearDown();
        api::install_api_context(nullptr);
        fake.reset();
    }

    void known_folder(const std::string& id, const std::string& ws, const std::string& parent, const std::string& name) {
        folder(id, ws, parent, name);
        sql(fmt::format("UPDATE workspace_folders SET server_folder_id = 's{}' WHERE folder_id = {}", id, q(id)));
    }
    void known_file(const std::string& id, const std::string& ws, const std::string& parent, const std::string& name,
                    std::int64_t size) {
        file(id, ws, parent, name, size);
        sql(fmt::format("UPDATE workspace_files SET server_file_id = 's{}' WHERE file_id = {}", id, q(id)));
    }
    fs::path staged(const std::string& temp_id) { return base::resolve_local_data_path("uploads") / (temp_id + ".tmp"); }
    void waiting_file(const std::string& id, const std::string& parent, const std::string& name) {
        file(id, "W1", parent, name, 5);
        fs::create_directories(staged(id).parent_path());
        std::ofstream(staged(id)) << "local";
        sql(fmt::format("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, created_at, "
                        "updated_at) VALUES ({}, {}, {}, 'active', 'c', 'u')",
                        q(name), q(staged(id).string()),
                        q(fmt::format(R"({{"AddToWorkspace":{{"workspace_id":"W1","parent_folder_id":"{}"}}}})", parent))));
    }

    void seed() {
        org("o1", "Acme", "acme.example");
        workspace("W1", "Design", "acme.example");
        workspace("W2", "Research", "acme.example");
        known_folder("d1", "W1", "W1", "Drafts");
        known_folder("d3", "W1", "W1", "Trash");
        known_folder("live", "W1", "W1", "Live");
        known_folder("sub", "W1", "live", "Sub");
        known_folder("r1", "W2", "W2", "Inbox");
        known_folder("nf", "W2", "W2", "Notes");
        known_folder("ng", "W2", "W2", "Old");
        known_file("na", "W2", "nf", "old.txt", 3);
        known_file("nb", "W2", "ng", "gone.txt", 3);
        known_file("k1", "W1", "d1", "known.txt", 4);
        known_file("k2", "W1", "d1", "moved.txt", 4);
        known_file("k3", "W1", "d1", "away.txt", 4);
        known_file("k4", "W1", "d3", "x.txt", 4);
        known_file("k5", "W1", "W1", "alone.txt", 4);
        known_file("ka", "W1", "live", "a.txt", 4);
        known_file("ku", "W1", "live", "u.txt", 4);
        known_file("kp", "W1", "sub", "p.txt", 4);
        known_file("kl", "W1", "W1", "lost.txt", 4);  // the service no longer has it
        known_file("nt", "W1", "d1", "memo.qnote", 4);
        sql("UPDATE workspace_files SET node_type = 'note' WHERE file_id = 'nt'");
        waiting_file("temp_wait", "d1", "wait.txt");
        waiting_file("temp_gone", "d1", "gone.txt");
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "sku", "u.txt", 1000, "h2");
        storage->add_folder("workspace", "W2", "root", "snf", "Notes");
        storage->add_folder("workspace", "W2", "root", "sng", "Old");
        storage->add_file("workspace", "W2", "snf", "sna", "old.txt", 3, "h3");
        storage->add_file("workspace", "W2", "sng", "snb", "gone.txt", 3, "h4");
    }

    std::vector<std::string> jobs() {
        return rows("SELECT mutation_type, node_type, node_id, payload_json FROM mutation_jobs ORDER BY id");
    }
    std::size_t namespace_callbacks() {
        std::size_t n = 0;
        for (const auto& c : layer->recorder().callbacks()) {
            using T = cf::CallbackType;
            if (c.type == T::NotifyDelete || c.type == T::NotifyDeleteCompletion || c.type == T::NotifyRename ||
                c.type == T::NotifyRenameCompletion)
                ++n;
        }
        return n;
    }
    // The completions run on the provider's threads after the program has returned.
    void settle() {
        front_wait();
    }
    void front_wait() { front->wait_idle(); }

    // The incremental machinery as it runs between two full cycles, over the fake's change feed:
    // the held long polls, the events poll and the dirty worker, W2's rows left as a full sync
    // leaves them. Stopped when the returned guard goes.
    struct FastPathRun {
        state::SyncCadence& cadence;
        std::shared_ptr<void> feed;
        ~FastPathRun() {
            cadence.cancel_long_poll_cohort();
            cadence.cancel_events_poll_task();
            cadence.cancel_dirty_worker_task();
        }
    };
    std::unique_ptr<FastPathRun> start_fast_path() {
        sql("UPDATE workspace_files SET refreshed = '2000-01-01T00:00:00+00:00' WHERE workspace_id = 'W2'");
        sql("UPDATE workspace_folders SET refreshed = '2000-01-01T00:00:00+00:00' WHERE workspace_id = 'W2'");
        auto& cadence = app_state->cadence;
        auto stop = std::make_unique<FastPathRun>(
            FastPathRun{cadence, fake::install_change_feed(*fake, storage, fake::install_account_handlers(*fake))});
        sync::SyncApp sapp;
        sapp.state = app_state;
        sapp.services = sync::make_sync_services();
        sapp.executor = rt::Runtime::global().executor();
        sapp.fast_path = quilta::testing::quick_fast_path();
        const std::string seed = db::micros_z(db::wall_now() - 300s);
        {
            auto c = app_state->get_db_connection();
            EXPECT_TRUE(c);
            if (c) rt::block_on(sync::replace_long_poll_cohort(sapp, *c, seed));
        }
        cadence.set_events_cursor(seed);
        rt::spawn_detached(sapp.executor, sync::run_events_poll(sapp, cadence.renew_events_poll_token()), "events_poll");
        rt::spawn_detached(sapp.executor, sync::run_dirty_worker(sapp, app_state->dirty_marks, cadence.renew_dirty_worker_token()),
                           "dirty_worker");
        return stop;
    }
    static bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>();
    std::shared_ptr<fake::StorageEndpoints> storage;
    storage::DownloadCacheState cache;
    std::unique_ptr<cfo::ProviderHandle> handle;
    stored::DiffApplier previous_applier;
};

TEST_F(PlaceholdersEndToEnd, ProgramsMoveRenameAndDeleteItemsThroughTheMount) {
    const auto design = root / "Acme" / "Design";
    // A waiting file renamed: its upload takes the name, nothing goes to the mutation queue.
    ASSERT_EQ(run({"mv", (design / "Drafts/wait.txt").string(), (design / "Drafts/waited.txt").string()}, tmp.path()).status, 0);
    settle();
    EXPECT_EQ(rows("SELECT file_name FROM upload_jobs WHERE temp_file_path LIKE '%temp_wait.tmp'"),
              (std::vector<std::string>{"waited.txt"}));
    EXPECT_TRUE(jobs().empty());

    // Known files moved to another folder and to the workspace's top.
    ASSERT_EQ(run({"mv", (design / "Drafts/known.txt").string(), (design / "Trash/").string()}, tmp.path()).status, 0);
    ASSERT_EQ(run({"mv", (design / "Drafts/moved.txt").string(), design.string() + "/"}, tmp.path()).status, 0);
    settle();
    EXPECT_EQ(jobs(), (std::vector<std::string>{
                          R"(move|file|sk1|{"Move":{"old_parent_id":"sd1","new_parent_id":"sd3"}})",
                          R"(move|file|sk2|{"Move":{"old_parent_id":"sd1","new_parent_id":"root"}})"}));

    // Into another workspace: a transfer, and the item leaves the mount until that workspace is listed.
    ASSERT_EQ(run({"mv", (design / "Drafts/away.txt").string(), (root / "Acme/Research/Inbox/").string()}, tmp.path()).status, 0);
    settle();
    EXPECT_EQ(jobs().back(),
              R"(transfer|file|sk3|{"Transfer":{"dest_container_type":"workspace","dest_container_id":"W2","dest_parent_id":"sr1"}})");
    EXPECT_EQ(run({"ls", (root / "Acme/Research/Inbox").string()}, tmp.path()).out, "");

    // A waiting file removed: its upload fails and its staged copy goes.
    ASSERT_EQ(run({"rm", (design / "Drafts/gone.txt").string()}, tmp.path()).status, 0);
    settle();
    EXPECT_EQ(rows("SELECT status_category, state_json FROM upload_jobs WHERE temp_file_path LIKE '%temp_gone.tmp'"),
              (std::vector<std::string>{R"(failed|{"Failed":{"reason":"File deleted before upload completed"}})"}));
    EXPECT_FALSE(fs::exists(staged("temp_gone")));

    // Known items removed, one file and a folder with what it holds.
    sql("DELETE FROM mutation_jobs");
    ASSERT_EQ(run({"rm", (design / "alone.txt").string()}, tmp.path()).status, 0);
    auto removed = run({"rm", "-r", (design / "Trash").string()}, tmp.path());
    ASSERT_EQ(removed.status, 0) << removed.err;
    settle();
    // A removal's completion may still be on its way when the front is idle.
    const std::vector<std::string> deletes{"delete:sd3", "delete:sk1", "delete:sk4", "delete:sk5"};
    eventually([&] { return rows("SELECT mutation_type || ':' || node_id FROM mutation_jobs ORDER BY node_id") == deletes; });
    EXPECT_EQ(rows("SELECT mutation_type || ':' || node_id FROM mutation_jobs ORDER BY node_id"), deletes);
    EXPECT_EQ(rows("SELECT local_id FROM transfer_history WHERE operation_type = 'delete' ORDER BY local_id"),
              (std::vector<std::string>{"d3", "k1", "k4", "k5", "temp_gone"}));
    EXPECT_TRUE(rows("SELECT 1 FROM workspace_files WHERE parent = 'd3' UNION SELECT 1 FROM workspace_folders WHERE folder_id = 'd3'").empty());
}

// A move the service could not carry fails for the program that makes it, and everything stays
// where it was: no job, no second copy of the item anywhere.
TEST_F(PlaceholdersEndToEnd, MovesTheServiceCannotCarryFailWithPermissionDeniedAndStayPut) {
    const auto design = root / "Acme" / "Design";
    const auto research = root / "Acme" / "Research";
    sql("UPDATE workspace_files SET pending_hash = 'queued' WHERE file_id = 'ka'");  // an edit of Live/a.txt still to go up
    ASSERT_EQ(run({"sh", "-c", "printf edit > \"$0\"", (design / "Drafts/away.txt").string()}, tmp.path()).status, 0);
    const struct {
        fs::path from, to;
    } cases[] = {
        {design / "Drafts/memo.qnote", design / "Live/memo.qnote"},      // a note between folders
        {design / "Drafts/known.txt", root / "Acme/known.txt"},          // into the organisation's folder
        {design / "Live", research / "Live"},                            // a folder whose edit waits, to another workspace
        {design / "Drafts/wait.txt", research / "Inbox/wait.txt"},       // a file not uploaded yet, to another workspace
        {design / "Drafts/away.txt", research / "Inbox/away.txt"},       // an edit not recorded yet, to another workspace
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.string());
        auto mv = run({"mv", c.from.string(), c.to.string()}, tmp.path());
        EXPECT_NE(mv.status, 0);
        EXPECT_NE(mv.err.find("Permission denied"), std::string::npos) << mv.err;
        EXPECT_TRUE(fs::exists(c.from));
        EXPECT_FALSE(fs::exists(c.to));
    }
    settle();
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(run({"ls", (design / "Drafts").string()}, tmp.path()).out, "away.txt\ngone.txt\nknown.txt\nmemo.qnote\nmoved.txt\nwait.txt\n");
    EXPECT_EQ(run({"ls", (design / "Live").string()}, tmp.path()).out, "Sub\na.txt\nu.txt\n");
}

TEST_F(PlaceholdersEndToEnd, RemoteChangesReachAFolderAProgramIsWorkingIn) {
    const auto live = root / "Acme" / "Design" / "Live";
    ASSERT_EQ(run({"sh", "-c", "echo mine > \"$0\"", (live / "Sub/mine.txt").string()}, tmp.path()).status, 0);
    ListingChild child(live);
    ASSERT_EQ(child.list(), "Sub\na.txt\nu.txt\n");
    settle();
    const auto raised = namespace_callbacks();
    const auto uploads = rows("SELECT * FROM upload_jobs");

    cfo::ItemMetadata added{"new.txt", cfo::ItemKind::File, 7, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z", true};
    cfo::ItemMetadata updated{"u.txt", cfo::ItemKind::File, 1000, "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z", true};
    sql("UPDATE workspace_files SET size = 1000, hash = 'h2' WHERE file_id = 'ku'");
    commit_diff(*app_state, {cfo::AddOp{live, "wsfile:kn", added},
                             cfo::RenameOp{live / "a.txt", live / "b.txt", "wsfile:ka"},
                             cfo::UpdateOp{live / "u.txt", "wsfile:ku", updated},
                             cfo::DeleteOp{live / "Sub"}});
    EXPECT_EQ(child.list(), "Sub\nb.txt\nnew.txt\nu.txt\n");
    auto cat = run({"cat", (live / "u.txt").string()}, tmp.path());
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, fake::generated_content("sku", 0, 1000));
    EXPECT_EQ(run({"ls", (live / "Sub").string()}, tmp.path()).out, "mine.txt\n");
    settle();
    EXPECT_EQ(namespace_callbacks(), raised) << "the commit's own changes raise no delete or rename";
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(rows("SELECT * FROM upload_jobs"), uploads);
}

TEST_F(PlaceholdersEndToEnd, AFileTheServiceNoLongerHasLeavesTheMountWithoutADeleteJob) {
    const auto design = root / "Acme" / "Design";
    const auto before = namespace_callbacks();
    auto cat = run({"cat", (design / "lost.txt").string()}, tmp.path());
    EXPECT_NE(cat.status, 0);
    // The removal runs once the failure has been answered, off the callback.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string listed;
    do {
        listed = run({"ls", design.string()}, tmp.path()).out;
        if (listed.find("lost.txt") == std::string::npos) break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(listed, "Drafts\nLive\nTrash\nalone.txt\n");
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(namespace_callbacks(), before);
    EXPECT_EQ(rows("SELECT name FROM workspace_files WHERE file_id = 'kl'"), (std::vector<std::string>{"lost.txt"}));
}

// Changes at the service between two full cycles: the held long poll marks the folders, the dirty
// worker lists just them, and the operations of what it stored reach the mount through the commit.
TEST_F(PlaceholdersEndToEnd, ChangesAtTheServiceBetweenCyclesShowOnTheMount) {
    const auto research = root / "Acme" / "Research";
    ASSERT_EQ(run({"ls", (research / "Notes").string()}, tmp.path()).out, "old.txt\n");
    auto stop = start_fast_path();
    ASSERT_TRUE(eventually([&] { return fake->count("v1.0/activity/poll/W2/") >= 1; })) << "the long poll is held";
    {
        std::lock_guard lock(storage->mutex);
        storage->rename_node("workspace", "W2", "sna", "new.txt");
        storage->add_file("workspace", "W2", "snf", "snc", "added.txt", 5, "h5");
        storage->delete_node("workspace", "W2", "snb");
    }
    std::string notes, old;
    EXPECT_TRUE(eventually([&] {
        notes = run({"ls", (research / "Notes").string()}, tmp.path()).out;
        old = run({"ls", (research / "Old").string()}, tmp.path()).out;
        return notes == "added.txt\nnew.txt\n" && old.empty();
    })) << notes << "|" << old;
    auto cat = run({"cat", (research / "Notes/added.txt").string()}, tmp.path());
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, fake::generated_content("snc", 0, 5));
    settle();
    EXPECT_TRUE(jobs().empty()) << "nothing echoes back into the queue";
}

// A folder deleted at the service leaves the mount, and comes back with its file when the service
// restores it, without waiting for a full walk.
TEST_F(PlaceholdersEndToEnd, AFolderDeletedAndRestoredAtTheServiceComesBack) {
    const auto old = root / "Acme" / "Research" / "Old";
    ASSERT_EQ(run({"ls", old.string()}, tmp.path()).out, "gone.txt\n");
    auto stop = start_fast_path();
    ASSERT_TRUE(eventually([&] { return fake->count("v1.0/activity/poll/W2/") >= 1; })) << "the long poll is held";
    fake::StorageNode folder;
    {
        std::lock_guard lock(storage->mutex);
        folder = storage->containers.at("workspace/W2").nodes.at("sng");
        storage->delete_node("workspace", "W2", "sng");
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(old); })) << "the delete reaches the mount";
    {
        std::lock_guard lock(storage->mutex);
        storage->restore_node("workspace", "W2", folder);
    }
    std::string listed;
    EXPECT_TRUE(eventually([&] {
        listed = run({"ls", old.string()}, tmp.path()).out;
        return listed == "gone.txt\n";
    })) << listed;
    settle();
    EXPECT_TRUE(jobs().empty()) << "nothing echoes back into the queue";
}

// A folder holding an edited file, moved into another workspace, with the watch, the queue and the
// upload pipeline running against the fake service: the edit ends in the destination at the
// service, under the file's name, whether it went up before the move or was made as the move ran.
class TransfersOnTheMount : public cfo::testing::WatchedMountTest {
protected:
    void seed() override {
        org("o1", "Acme", "acme.example");
        workspace("W1", "Design", "acme.example");
        workspace("W2", "Research", "acme.example");
        folder("pj", "W1", "W1", "Project");
        folder("r1", "W2", "W2", "Inbox");
        sql("UPDATE workspace_folders SET server_folder_id = 's' || folder_id");
        for (const char* id : {"plan", "edited"}) {
            file(id, "W1", "pj", std::string(id) + ".txt", 12);
            sql(fmt::format("UPDATE workspace_files SET server_file_id = 's{0}', hash = 'h{0}', hash_algo = 'sha256' WHERE "
                            "file_id = '{0}'",
                            id));
        }
        std::lock_guard lock(storage->mutex);
        storage->add_folder("workspace", "W1", "root", "spj", "Project");
        storage->add_folder("workspace", "W2", "root", "sr1", "Inbox");
        storage->add_file("workspace", "W1", "spj", "splan", "plan.txt", 12, "hplan", "the plan...\n");
        storage->add_file("workspace", "W1", "spj", "sedited", "edited.txt", 12, "hedited", "first draft\n");
    }
    void SetUp() override {
        WatchedMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        (void)fake::install_account_handlers(*fake);
        fake::place_completed_uploads_in(*fake::install_upload_handlers(*fake), storage);
        previous_applier = stored::set_diff_applier([this](state::AppState& app, std::vector<cfo::PlaceholderOp> ops) {
            if (before_commit) before_commit(ops);
            commit_diff(app, std::move(ops));
        });
        mutator.app.state = app_state;
        mutator.connectivity = app_state->connectivity;
        mutator.config.debounce = 0s;
        mutator.config.backoff_base = 0s;
        mutator.services.run_targeted_sync = [app = app_state](std::string type, std::string id) -> rt::Task<void> {
            auto target = type == "share" ? storage::ContainerRef::share(std::move(id)) : storage::ContainerRef::workspace(std::move(id));
            auto run = sync::run_targeted_sync(sync::SyncApp{app, sync::make_sync_services(), rt::Runtime::global().executor()},
                                               std::move(target));
            co_await std::move(run);
        };
        app_state->connectivity->online.store(true);
    }
    void TearDown() override {
        stored::set_diff_applier(previous_applier);
        WatchedMountTest::TearDown();
    }

    // Until no change waits to be sent and every queued upload has been placed, or `until` holds;
    // with `patience`, for that long at least, for a service that answers slowly.
    bool drained(std::chrono::seconds patience = 0s, const std::function<bool()>& until = nullptr) {
        upload::UploadServices services;
        services.complete_placeholder = [app = app_state](std::string local_id, upload::CompletionKind kind) {
            local::handle_placeholder_completion(cfo::ProviderApp{app, nullptr}, cfo::PlaceholderCompletion{std::move(local_id), kind});
        };
        auto uploader = upload::make_upload_processor({app_state, {}, services});
        rt::CancellationToken token;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (int i = 0; i < 200 || std::chrono::steady_clock::now() < deadline; ++i) {
            if (!rows("SELECT id FROM mutation_jobs WHERE status_category IN ('active', 'retrying')").empty())
                (void)rt::block_on(mutations::run_mutation_turn(mutator));
            sql("UPDATE upload_jobs SET created_at = '2020-01-01T00:00:00Z'");  // past the wait for further writes
            if (rows("SELECT id FROM upload_jobs").empty() &&
                rows("SELECT id FROM mutation_jobs WHERE status_category IN ('active', 'retrying')").empty())
                return true;
            if (until && until()) return true;
            if (uploader.claims->size() == 0) rt::block_on(upload::dispatch_upload_batch(uploader, token));
            quiet(50ms);
            if (i >= 200) std::this_thread::sleep_for(20ms);  // the service is still answering
        }
        return false;
    }
    // "name:content" of the files below the service's folder `name` in W2, and the names of what
    // W1 still holds.
    std::vector<std::string> at_service(const std::string& folder) {
        std::lock_guard lock(storage->mutex);
        std::vector<std::string> out;
        const auto& w2 = storage->container("workspace", "W2").nodes;
        for (const auto& [id, n] : w2) {
            auto parent = w2.find(n.parent);
            if (n.type == "file" && parent != w2.end() && parent->second.name == folder)
                out.push_back(n.name + ":" + n.content.value_or("<generated>"));
        }
        for (const auto& [id, n] : storage->container("workspace", "W1").nodes)
            if (id != "root") out.push_back("W1 " + n.name);
        std::sort(out.begin(), out.end());
        return out;
    }

    void edit_wait_then_move();
    void edit_as_the_move_runs();

    fs::path project() const { return root / "Acme" / "Design" / "Project"; }
    fs::path moved() const { return root / "Acme" / "Research" / "Inbox" / "Project"; }
    std::function<void(const std::vector<cfo::PlaceholderOp>&)> before_commit;
    stored::DiffApplier previous_applier;
    mutations::MutationProcessor mutator;
};

class TransfersOnTheMountAsAUser : public TransfersOnTheMount {
protected:
    TransfersOnTheMountAsAUser() { ordinary_user = true; }
};

// The user's road: the move is refused while the edit waits to go up, and made once it is placed.
void TransfersOnTheMount::edit_wait_then_move() {
    const auto edited = std::string("first draft\n and an edit");
    ASSERT_EQ(sh(fmt::format("printf ' and an edit' >> '{}'", (project() / "edited.txt").string())).status, 0);
    for (int i = 0; i < 100 && rows("SELECT id FROM upload_jobs").empty(); ++i) quiet(100ms);
    ASSERT_EQ(rows("SELECT file_name FROM upload_jobs"), std::vector<std::string>{"edited.txt"});
    auto refused = run({"mv", project().string(), moved().parent_path().string() + "/"});
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
    ASSERT_TRUE(fs::exists(project()));
    ASSERT_TRUE(drained());
    auto mv = run({"mv", project().string(), moved().parent_path().string() + "/"});
    ASSERT_EQ(mv.status, 0) << mv.err;
    quiet();
    ASSERT_TRUE(drained());
    EXPECT_EQ(at_service("Project"),
              (std::vector<std::string>{"edited.txt:" + edited, "plan.txt:the plan...\n"}));
    EXPECT_EQ(run({"cat", (moved() / "edited.txt").string()}).out, edited);
    EXPECT_FALSE(capture.contains("watcher: on_modify_file failed"));
}

// The edit lands after the move was checked and before the placeholders at the new place are
// removed: the file stays there, becomes the destination's, and its bytes replace the copy the
// transfer brought. A later edit goes up as a change of that copy.
void TransfersOnTheMount::edit_as_the_move_runs() {
    const auto target = moved() / "edited.txt";
    ASSERT_EQ(run({"cat", (project() / "edited.txt").string()}).out, "first draft\n");  // on disk, still in sync
    before_commit = [&](const std::vector<cfo::PlaceholderOp>& ops) {
        for (const auto& op : ops)
            if (const auto* d = std::get_if<cfo::DeleteOp>(&op); d && d->path == moved()) {
                auto late = sh(fmt::format("printf ' late' >> '{}'", target.string()));
                EXPECT_EQ(late.status, 0) << late.err;
            }
    };
    auto mv = run({"mv", project().string(), moved().parent_path().string() + "/"});
    ASSERT_EQ(mv.status, 0) << mv.err;
    quiet();
    before_commit = nullptr;
    ASSERT_TRUE(drained());
    const auto late = std::string("first draft\n late");
    EXPECT_EQ(at_service("Project"),
              (std::vector<std::string>{"edited.txt:" + late, "plan.txt:the plan...\n"}));
    EXPECT_EQ(run({"cat", target.string()}).out, late);
    // The next edit goes up as a change of the service's file in the destination.
    ASSERT_EQ(sh(fmt::format("printf ' and later' >> '{}'", target.string())).status, 0);
    for (int i = 0; i < 100 && rows("SELECT id FROM upload_jobs").empty(); ++i) quiet(100ms);
    std::string node;
    {
        std::lock_guard lock(storage->mutex);
        for (const auto& [id, n] : storage->container("workspace", "W2").nodes)
            if (n.name == "edited.txt") node = id;
    }
    EXPECT_EQ(rows("SELECT target_json FROM upload_jobs"),
              std::vector<std::string>{fmt::format(R"({{"ReplaceInWorkspace":{{"workspace_id":"W2","file_id":"{}"}}}})", node)});
    EXPECT_FALSE(capture.contains("watcher: on_modify_file failed"));
}

TEST_F(TransfersOnTheMount, AnEditPlacedBeforeTheMoveEndsInTheDestination) { edit_wait_then_move(); }
TEST_F(TransfersOnTheMountAsAUser, AnEditPlacedBeforeTheMoveEndsInTheDestination) { edit_wait_then_move(); }

// Changed back while its edit waits to go up: the change is queued at once, based on the edit,
// and the service ends with the file as it was, with no copy beside it. The file's recorded hash
// is its real digest here, as a service gives it.
TEST_F(TransfersOnTheMountAsAUser, AFileChangedBackWhileItsEditIsQueuedEndsAsItWasAtTheService) {
    const std::string original = "first draft\n";
    const auto digest = fake::sha256_of(original);
    sql(fmt::format("UPDATE workspace_files SET hash = '{}' WHERE file_id = 'edited'", digest));
    const auto held = [&] {
        std::lock_guard lock(storage->mutex);
        std::vector<std::string> out;
        for (const auto& [id, n] : storage->container("workspace", "W1").nodes)
            if (n.type == "file") out.push_back(n.name + ":" + n.content.value_or("<generated>"));
        std::sort(out.begin(), out.end());
        return out;
    };
    {
        std::lock_guard lock(storage->mutex);
        storage->container("workspace", "W1").nodes.at("sedited").hash = digest;
    }
    const auto file = (project() / "edited.txt").string();
    const auto queued = [&] { return rows("SELECT count(*) FROM upload_jobs")[0]; };
    ASSERT_EQ(sh(fmt::format("printf ' and an edit' >> '{}'", file)).status, 0);
    for (int i = 0; i < 100 && queued() == "0"; ++i) quiet(100ms);
    ASSERT_EQ(queued(), "1");
    ASSERT_EQ(sh(fmt::format("printf 'first draft\\n' > '{}'", file)).status, 0);
    for (int i = 0; i < 100 && queued() == "1"; ++i) quiet(100ms);
    EXPECT_EQ(queued(), "2");
    ASSERT_TRUE(drained());
    EXPECT_EQ(held(), (std::vector<std::string>{"edited.txt:" + original, "plan.txt:the plan...\n"}));
    EXPECT_EQ(run({"cat", file}).out, original);
}

TEST_F(TransfersOnTheMount, AnEditMadeAsTheMoveRunsEndsInTheDestination) { edit_as_the_move_runs(); }
TEST_F(TransfersOnTheMountAsAUser, AnEditMadeAsTheMoveRunsEndsInTheDestination) { edit_as_the_move_runs(); }

// Edits of one file through the mount by real programs, while its placements are slow: the
// service's digests are the real SHA-256 of its content, as a service gives them. A copy is made
// only when the file changed on both sides since the version they last shared.
class EditsOnTheMount : public TransfersOnTheMount {
protected:
    void SetUp() override {
        TransfersOnTheMount::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        set_service_content("sedited", "first draft\n");
        sql(fmt::format("UPDATE workspace_files SET hash = '{}' WHERE file_id = 'edited'", fake::sha256_of("first draft\n")));
    }
    // Another device's change of the service's file.
    void set_service_content(const std::string& id, const std::string& content) {
        std::lock_guard lock(storage->mutex);
        auto& n = storage->container("workspace", "W1").nodes.at(id);
        n.content = content;
        n.size = content.size();
        n.hash = fake::sha256_of(content);
        ++n.version;
        ++storage->container("workspace", "W1").changes;
    }
    // The listing of the workspace and the commit of what it found, as a targeted sync makes them.
    void list_w1() {
        rt::block_on(sync::run_targeted_sync(sync::SyncApp{app_state, sync::make_sync_services(), rt::Runtime::global().executor()},
                                             storage::ContainerRef::workspace("W1")));
    }
    // "name:content" of the files in the service's folder Project of W1.
    std::vector<std::string> project_at_service() {
        std::lock_guard lock(storage->mutex);
        std::vector<std::string> out;
        for (const auto& [id, n] : storage->container("workspace", "W1").nodes)
            if (n.type == "file" && n.parent == "spj") out.push_back(n.name + ":" + n.content.value_or("<generated>"));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> project_here() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(project()))
            out.push_back(e.path().filename().string() + ":" + run({"cat", e.path().string()}).out);
        std::sort(out.begin(), out.end());
        return out;
    }
    void append(const std::string& text, std::size_t jobs_after) {
        ASSERT_EQ(sh(fmt::format("printf '{}' >> '{}'", text, (project() / "edited.txt").string())).status, 0);
        for (int i = 0; i < 100 && rows("SELECT id FROM upload_jobs").size() < jobs_after; ++i) quiet(100ms);
        ASSERT_EQ(rows("SELECT id FROM upload_jobs").size(), jobs_after);
    }
    // Two appends a second apart; each placement of the file then takes a while. Returns once
    // the uploads settled, a listing having come while they were placed.
    void two_appends_while_placements_are_slow(const std::function<void()>& between) {
        append(" one", 1);
        quiet(1s);
        append(" two", 2);
        if (between) between();
        fake::Script slow;
        slow.delay = 1500ms;
        slow.times = 2;
        fake->script_matching("v1.0/workspace/{}/storage/{}/update/", slow);
        const std::string update = "v1.0/workspace/W1/storage/sedited/update/";
        auto uploads = std::async(std::launch::async, [&] { return drained(120s); });
        // A listing while the placements are under way: once a second one is being made, or all are done.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (fake->count(update) < 2 && uploads.wait_for(20ms) != std::future_status::ready)
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        list_w1();
        ASSERT_TRUE(uploads.get());
        list_w1();
        ASSERT_TRUE(drained(120s));  // whatever the listing left to send
        list_w1();
        ASSERT_TRUE(drained(120s));
    }
    std::vector<std::string> history_of_cloud_changes() {
        return rows("SELECT local_id FROM file_history WHERE change_data LIKE '%changed_remotely%' OR change_data LIKE '%kept_local%'");
    }
    static bool is_copy(const std::string& entry) { return entry.find("(conflicted copy ") != std::string::npos; }
    static std::size_t deferred_updates() {
        std::size_t n = 0;
        for (const auto& d : cfo::process_deferred_ops().queued()) n += std::holds_alternative<cfo::UpdateOp>(d.op);
        return n;
    }
};

class EditsOnTheMountAsAUser : public EditsOnTheMount {
protected:
    EditsOnTheMountAsAUser() { ordinary_user = true; }
};

TEST_F(EditsOnTheMountAsAUser, TwoQuickSavesWhilePlacementsAreSlowEndAsOneFileWithNoCopy) {
    two_appends_while_placements_are_slow(nullptr);
    const std::string both = "first draft\n one two";
    EXPECT_EQ(project_at_service(), (std::vector<std::string>{"edited.txt:" + both, "plan.txt:the plan...\n"}));
    EXPECT_EQ(project_here(), (std::vector<std::string>{"edited.txt:" + both, "plan.txt:the plan...\n"}));
    EXPECT_TRUE(history_of_cloud_changes().empty()) << "nothing changed in the cloud";
}

TEST_F(EditsOnTheMountAsAUser, TwoQuickSavesAndARemoteEditKeepTheRemoteVersionInOneCopy) {
    two_appends_while_placements_are_slow([&] {
        set_service_content("sedited", "the other device's version\n");
        list_w1();
    });
    const std::string both = "first draft\n one two";
    auto at_service = project_at_service();
    // Sorted by name: the copy, then the file, then its neighbour.
    ASSERT_EQ(at_service.size(), 3u) << fmt::format("{}", fmt::join(at_service, " | "));
    EXPECT_TRUE(is_copy(at_service[0])) << at_service[0];
    EXPECT_TRUE(at_service[0].ends_with(":the other device's version\n")) << at_service[0];
    EXPECT_EQ(at_service[1], "edited.txt:" + both);
    EXPECT_EQ(at_service[2], "plan.txt:the plan...\n");
    EXPECT_EQ(project_here(), at_service);
    EXPECT_EQ(history_of_cloud_changes(), std::vector<std::string>{"edited"});
}

// The second save comes while the first one's placement is under way, and a listing comes between
// the two placements: the first is placed (the file's row records it, under the second's stamp),
// the second after it, and the listing takes the client's own placement for no cloud edit.
TEST_F(EditsOnTheMountAsAUser, ASaveDuringTheLastOnesPlacementIsPlacedAfterItWithNoCopy) {
    append(" one", 1);
    fake::Script held = fake::Script::fault_of(fake::Fault::Hold);
    held.times = 2;
    fake->script_matching("v1.0/workspace/{}/storage/{}/update/", held);
    const std::string update = "v1.0/workspace/W1/storage/sedited/update/";
    // The `placements`-th placement is held at the service, every earlier one answered.
    const auto held_at = [&](std::size_t placements) { return fake->count(update) == placements && fake->held() == 1; };
    // On this thread, which alone moves the program's clock while the second save is made.
    ASSERT_TRUE(drained(60s, [&] { return held_at(1); }));
    append(" two", 2);
    fake->release_held();
    auto uploads = std::async(std::launch::async, [&] { return drained(120s); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!held_at(2) && uploads.wait_for(20ms) != std::future_status::ready) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_TRUE(held_at(2)) << "the second save is placed after the first";
    list_w1();
    fake->release_held();
    ASSERT_TRUE(uploads.get());
    list_w1();
    ASSERT_TRUE(drained(120s));
    const std::string both = "first draft\n one two";
    EXPECT_EQ(fake->count(update), 2u);
    EXPECT_EQ(project_at_service(), (std::vector<std::string>{"edited.txt:" + both, "plan.txt:the plan...\n"}));
    EXPECT_EQ(project_here(), (std::vector<std::string>{"edited.txt:" + both, "plan.txt:the plan...\n"}));
    EXPECT_TRUE(history_of_cloud_changes().empty()) << "nothing changed in the cloud";
}

// The service's version cannot be fetched when the listing meets the unsent edit, and the edit's
// upload meets the cloud edit first: it goes up as the one copy, and the next refresh of the file,
// finding those bytes saved, makes no second copy and gives the file the service's version.
TEST_F(EditsOnTheMountAsAUser, AnEditSavedAsACopyWhileTheServiceCouldNotBeReadIsCopiedOnce) {
    append(" mine", 1);
    set_service_content("sedited", "the other device's version\n");
    const std::string read = "v1.0/workspace/W1/storage/sedited/read";
    fake->script(read, fake::Script::status(503, R"({"result":false,"error":{"code":100500,"text":"down"}})").repeat(-1));
    list_w1();
    EXPECT_EQ(deferred_updates(), 1u) << "the refresh waits for the service's version";
    ASSERT_TRUE(drained());
    fake->clear_scripts();
    commit_diff(*app_state, {});  // the next commit retries what waited
    list_w1();
    ASSERT_TRUE(drained());
    list_w1();

    auto at_service = project_at_service();
    ASSERT_EQ(at_service.size(), 3u) << fmt::format("{}", fmt::join(at_service, " | "));
    EXPECT_TRUE(is_copy(at_service[0])) << at_service[0];
    EXPECT_TRUE(at_service[0].ends_with(":first draft\n mine")) << at_service[0];
    EXPECT_EQ(at_service[1], "edited.txt:the other device's version\n");
    EXPECT_EQ(project_here(), at_service);
    EXPECT_TRUE(rows("SELECT id FROM upload_jobs").empty()) << "the file and the service's file agree";
}

}  // namespace
}  // namespace quilta::placeholders
