// What programs do on the mount reaches the fake service through the queue as the user did it:
// the provider behind the FUSE front with the local watch records the changes, the processor's
// turns push them over HTTP, and the failed ones are listed where the window shows them. The
// mount's threads and the programs run without root's bypass of mode bits, as a user's do.
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "commands/changes.hpp"
#include "mutations/processor.hpp"
#include "tests/cloud_filter_callbacks/watched_mount_fixture.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"
#include "tests/support/quiet_upload_services.hpp"
#include "upload/scheduler.hpp"

namespace quilta::mutations::mount_testing {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using namespace std::chrono_literals;

class QueueOnTheMount : public cfo::testing::WatchedMountTest {
protected:
    QueueOnTheMount() { ordinary_user = true; }
    void seed() override {
        org("o1", "Acme", "acme.example");
        workspace("W1", "Design", "acme.example");
        folder("d1", "W1", "W1", "Drafts");
        sql("UPDATE workspace_folders SET server_folder_id = 'sd1' WHERE folder_id = 'd1'");
        file("k1", "W1", "d1", "known.txt", 3);
        sql("UPDATE workspace_files SET server_file_id = 'sk1' WHERE file_id = 'k1'");
        std::lock_guard lock(storage->mutex);
        storage->add_folder("workspace", "W1", "root", "sd1", "Drafts");
        storage->add_file("workspace", "W1", "sd1", "sk1", "known.txt", 3, "h");
    }
    void SetUp() override {
        WatchedMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        (void)fake::install_account_handlers(*fake);  // the upload limits
        uploads = fake::install_upload_handlers(*fake);
        fake::place_completed_uploads_in(*uploads, storage);
        processor = std::make_shared<MutationProcessor>();
        processor->app.state = app_state;
        processor->connectivity = app_state->connectivity;
        processor->config.debounce = 0s;
        processor->config.backoff_base = 0s;
    }
    void TearDown() override {
        if (fake) fake->release_held(true);
        if (turning.joinable()) turning.join();
        processor.reset();
        WatchedMountTest::TearDown();
    }

    void turn() { (void)rt::block_on(run_mutation_turn(*processor)); }
    // The upload processor's passes until every queued upload has ended.
    bool uploads_drained() {
        auto uploader = upload::make_upload_processor({app_state, {}, quilta::testing::quiet_upload_services()});
        rt::CancellationToken token;
        // A new upload waits out its quiet period on the real clock first.
        for (int i = 0; i < 12000; ++i) {
            if (rows("SELECT id FROM upload_jobs").empty() && uploader.claims->size() == 0) return true;
            if (uploader.claims->size() == 0) rt::block_on(upload::dispatch_upload_batch(uploader, token));
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Turns until no job waits to be sent.
    void settle() {
        for (int i = 0; i < 20 && rows("SELECT id FROM mutation_jobs WHERE status_category IN ('active', 'retrying')").size(); ++i)
            turn();
    }
    // A turn on a thread of its own, whose creation request the service holds: it is on the wire.
    void turn_with_creation_held() {
        fake->script("v1.0/workspace/W1/storage/root/createfolder",
                     [] {
                         auto s = fake::Script::fault_of(fake::Fault::Hold);
                         s.hold_limit = 60s;
                         return s;
                     }());
        const auto before = fake->count("v1.0/workspace/W1/storage/root/createfolder");
        turning = std::thread([this] { turn(); });
        for (int i = 0; i < 3000 && fake->count("v1.0/workspace/W1/storage/root/createfolder") == before; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(fake->count("v1.0/workspace/W1/storage/root/createfolder"), before);
    }
    void release_turn() {
        fake->release_held(true);
        turning.join();
    }
    // "type:name:parent" of the service's workspace, sorted.
    std::vector<std::string> remote() {
        std::lock_guard lock(storage->mutex);
        std::vector<std::string> out;
        for (const auto& [id, n] : storage->container("workspace", "W1").nodes)
            if (id != "root") out.push_back(n.type + ":" + n.name + ":" + (n.parent.empty() ? "root" : n.parent));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t delete_requests() {
        std::size_t n = 0;
        for (const auto& r : fake->requests()) n += r.method == "DELETE";
        return n;
    }

    fs::path design() const { return root / "Acme" / "Design"; }

    std::shared_ptr<MutationProcessor> processor;
    std::shared_ptr<fake::UploadEndpoints> uploads;
    std::thread turning;
};

// Another device made "Shared" with a file, not listed here yet: a folder of the same name made
// and removed here while its creation is on the wire leaves the service's folder whole.
TEST_F(QueueOnTheMount, MkdirAndRmdirDuringTheCreationLeaveTheServicesSameNamedFolderWhole) {
    {
        std::lock_guard lock(storage->mutex);
        storage->add_folder("workspace", "W1", "root", "DX", "Shared");
        storage->add_file("workspace", "W1", "DX", "F1", "report.pdf", 7, "h");
    }
    ASSERT_EQ(run({"mkdir", (design() / "Shared").string()}).status, 0);
    quiet();
    ASSERT_EQ(rows("SELECT mutation_type FROM mutation_jobs"), std::vector<std::string>{"mkdir"});
    turn_with_creation_held();
    auto removed = run({"rmdir", (design() / "Shared").string()});
    ASSERT_EQ(removed.status, 0) << removed.err;
    quiet();
    release_turn();
    settle();
    EXPECT_EQ(remote(), (std::vector<std::string>{"file:known.txt:sd1", "file:report.pdf:DX", "folder:Drafts:root",
                                                  "folder:Shared:root"}));
    EXPECT_EQ(delete_requests(), 0u);
    EXPECT_FALSE(fs::exists(design() / "Shared"));
}

// `mkdir A; rmdir A; mkdir A; echo hi > A/f` while the first creation is on the wire: one A at
// the service holding f, the one the folder on the mount is bound to.
TEST_F(QueueOnTheMount, AFolderMadeAgainWhileItsFirstCreationRunsEndsAsOneFolderAtTheService) {
    ASSERT_EQ(run({"mkdir", (design() / "A").string()}).status, 0);
    quiet();
    turn_with_creation_held();
    auto again = sh(fmt::format("rmdir '{0}' && mkdir '{0}' && echo hi > '{0}/f'", (design() / "A").string()));
    ASSERT_EQ(again.status, 0) << again.err;
    quiet();
    release_turn();
    settle();
    ASSERT_TRUE(uploads_drained()) << ::testing::PrintToString(rows("SELECT file_name, state_json FROM upload_jobs"));
    settle();
    std::string a_id, f_content;
    {
        std::lock_guard lock(storage->mutex);
        for (const auto& [id, n] : storage->container("workspace", "W1").nodes) {
            if (n.name == "A") a_id = id;
            if (n.name == "f") f_content = n.content.value_or("<generated>");
        }
    }
    EXPECT_EQ(remote(), (std::vector<std::string>{"file:f:" + a_id, "file:known.txt:sd1", "folder:A:root", "folder:Drafts:root"}));
    EXPECT_EQ(f_content, "hi\n");
    EXPECT_EQ(delete_requests(), 0u);
    EXPECT_EQ(rows("SELECT server_folder_id FROM workspace_folders WHERE name = 'A'"), std::vector<std::string>{a_id});
    EXPECT_TRUE(fs::is_directory(design() / "A"));
}

// `mv` of a file whose rename the service refuses: the failed list tells it with the reason, and
// the transfer history shows the rename failed, not done.
TEST_F(QueueOnTheMount, ARenameTheServiceRefusesIsListedAsFailedWithItsReason) {
    fake->script("v1.0/workspace/W1/storage/sk1/update",
                 fake::Script::answer(fake::FakeResponse::error(403, 1, "Name not allowed")));
    auto moved = run({"mv", (design() / "Drafts" / "known.txt").string(), (design() / "Drafts" / "renamed.txt").string()});
    ASSERT_EQ(moved.status, 0) << moved.err;
    quiet();
    ASSERT_EQ(rows("SELECT mutation_type FROM mutation_jobs"), std::vector<std::string>{"rename"});
    settle();
    EXPECT_EQ(remote(), (std::vector<std::string>{"file:known.txt:sd1", "folder:Drafts:root"}));
    auto page = commands::list_failed_mutations(*app_state, 10, 0);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->entries.size(), 1u);
    EXPECT_EQ(page->entries[0].mutation_type, "rename");
    EXPECT_EQ(page->entries[0].name, "renamed.txt");
    EXPECT_EQ(page->entries[0].error_reason, "API error 1: Name not allowed");
    EXPECT_TRUE(page->entries[0].retryable);
    EXPECT_EQ(rows("SELECT status || '|' || error_message FROM transfer_history WHERE operation_type = 'rename'"),
              std::vector<std::string>{"failed|API error 1: Name not allowed"});
}

}  // namespace quilta::mutations::mount_testing
