#include <algorithm>
// Filling file content through the harness front: the staged copy, the download cache and the
// fake service's ranged reads; the slice arithmetic of stream_to_ticket, progress steps,
// cancellation, a second fetch of one file, the initial-sync gate and every answered failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/paths.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "cloud_filter/provider/hydration.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "state/dirty_marks.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"

namespace quilta::cloud_filter::testing {
namespace {

namespace fs = std::filesystem;
using skyvane::CallbackFailure;
using namespace std::chrono_literals;

class HydrationTest : public CallbacksTest {
protected:
    void SetUp() override {
        CallbacksTest::SetUp();
        if (const char* x = std::getenv("XDG_DATA_HOME")) saved_xdg_ = x;
        ::setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
        data_dir = base::resolve_local_data_path("uploads").parent_path();
        fs::create_directories(data_dir / "uploads");
        storage = fake::install_storage_handlers(*fake);
        api::ApiConfig config;
        config.api_base_url = fake->base_url();
        config.web_base_url = fake->base_url();
        ctx = std::make_shared<api::ApiContext>(config, rt::Clock::system());
        api::install_api_context(ctx);
        state::AuthSession session;
        session.access_token = "tok";
        session.user_id = "u1";
        session.expires_at = std::chrono::system_clock::now() + 1h;
        app_state->replace_auth_session_if_unchanged(std::nullopt, session);
        org("o1", "Acme", "acme.example");
        workspace("W1", "Design", "acme.example");
        sql("INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1')");
        connect_with(std::make_shared<ProviderCallbacks>(nullptr, HydrationOptions{{}, &cache}));
    }
    void TearDown() override {
        fake->release_held(true);
        CallbacksTest::TearDown();
        api::install_api_context(nullptr);
        ctx.reset();
        fake.reset();
        if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }

    // A file row, its content at the fake service, and its placeholder at the root.
    void remote_file(const std::string& id, std::uint64_t size, const std::string& hash) {
        file(id, "W1", "W1", id + ".bin", static_cast<std::int64_t>(size));
        sql(fmt::format("UPDATE workspace_files SET hash = {} WHERE file_id = {}", q(hash), q(id)));
        {
            std::lock_guard lock(storage->mutex);
            storage->add_file("workspace", "W1", "root", id, id + ".bin", size, hash);
        }
        placeholder(id, size, "wsfile:" + id);
    }
    void placeholder(const std::string& name, std::uint64_t size, const std::string& identity) {
        create("", {cf::testing::file_record(name, static_cast<std::int64_t>(size), identity)});
    }
    std::size_t reads_of(const std::string& id) const { return fake->count("v1.0/workspace/W1/storage/" + id + "/read"); }
    std::vector<cf::ExecuteRecord> data_writes() { return layer->recorder().executes_of(cf::OperationType::TransferData); }
    static std::string expected(const std::string& id, std::uint64_t size) { return fake::generated_content(id, 0, size); }

    fs::path data_dir;
    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>();
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::shared_ptr<api::ApiContext> ctx;
    storage::DownloadCacheState cache;

private:
    std::optional<std::string> saved_xdg_;
};

TEST_F(HydrationTest, NetworkThenCacheServeTheServicesBytes) {
    remote_file("F1", 10'000'000, "h1");
    auto first = front->read_all(root / "F1");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, expected("F1", 10'000'000));
    EXPECT_EQ(reads_of("F1"), 3u);  // 4 MiB chunks
    front->wait_idle();  // the reader has its bytes before the cache file is flushed and published
    EXPECT_TRUE(fs::exists(data_dir / "cloud_filter_downloads" / "wsfile_F1_h1.bin"));

    // The same content under another placeholder comes from the cache, not the service.
    placeholder("again", 10'000'000, "wsfile:F1");
    auto second = front->read_all(root / "again");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(reads_of("F1"), 3u);
}

TEST_F(HydrationTest, AStagedCopyServesAFileNotUploadedYet) {
    file("temp_42", "W1", "W1", "new.txt", 11);
    placeholder("new.txt", 11, "wsfile:temp_42");
    std::ofstream(data_dir / "uploads" / "temp_42.tmp", std::ios::binary) << "hello world";
    auto got = front->read_all(root / "new.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "hello world");
    EXPECT_TRUE(capture.contains("fetch_data: serving staged upload content"));
    // The reader wakes on the write before it is recorded: let that fetch finish, so the last
    // answer below is lost.txt's.
    front->wait_idle();

    // Without its staged copy the read fails with Unsuccessful rather than waiting.
    file("temp_43", "W1", "W1", "lost.txt", 5);
    placeholder("lost.txt", 5, "wsfile:temp_43");
    EXPECT_FALSE(front->read_all(root / "lost.txt"));
    EXPECT_EQ(data_writes().back().status, status_of(CallbackFailure::Unsuccessful));
}

TEST_F(HydrationTest, AUploadedTempRowIsDownloadedByItsServerId) {
    remote_file("S9", 5000, "h9");
    file("temp_7", "W1", "W1", "up.bin", 5000);
    sql("UPDATE workspace_files SET server_file_id = 'S9', hash = 'h9' WHERE file_id = 'temp_7'");
    placeholder("up.bin", 5000, "wsfile:temp_7");
    auto got = front->read_all(root / "up.bin");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, expected("S9", 5000));
}

// The read endpoint serves the service's current bytes. A placeholder whose row was listed with
// an older version is not filled with the first bytes of a newer one: the read fails, nothing is
// kept under the row's hash, and the container is listed again.
TEST_F(HydrationTest, AFileChangedAtTheServiceSinceItsRowIsNotFilledWithTheOtherVersion) {
    struct Case {
        const char* what;
        std::string listed;   // the version the row and the placeholder stand for
        std::string service;  // what the service holds now
    };
    const std::string older(828, 'a'), newer = std::string(2915, 'b'), same_size = std::string(828, 'c');
    const std::vector<Case> cases = {
        {"the version listed", older, older},
        {"a longer version since", older, newer},
        {"another version of the same size since", older, same_size},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "V" + std::to_string(++n);
        const auto listed_hash = fake::sha256_of(c.listed);
        file(id, "W1", "W1", id + ".txt", static_cast<std::int64_t>(c.listed.size()));
        sql(fmt::format("UPDATE workspace_files SET hash = {}, hash_algo = 'sha256' WHERE file_id = {}", q(listed_hash), q(id)));
        {
            std::lock_guard lock(storage->mutex);
            storage->add_file("workspace", "W1", "root", id, id + ".txt", c.service.size(), fake::sha256_of(c.service), c.service);
        }
        placeholder(id + ".txt", c.listed.size(), "wsfile:" + id);
        app_state->dirty_marks->clear_dirty_marks();
        auto got = front->read_all(root / (id + ".txt"));
        front->wait_idle();
        const bool cached = fs::exists(data_dir / "cloud_filter_downloads" / fmt::format("wsfile_{}_{}.txt", id, listed_hash));
        const bool relisted = app_state->dirty_marks->container_mark(state::workspace_key("W1")).has_value();
        if (c.service == c.listed) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, c.listed);
            EXPECT_TRUE(cached);
            EXPECT_FALSE(relisted);
            continue;
        }
        EXPECT_FALSE(got) << "filled with " << got->substr(0, 8) << "...";
        EXPECT_FALSE(record(id + ".txt").state.hydrated);
        EXPECT_FALSE(cached);
        EXPECT_TRUE(relisted);
    }
}

// Every way a fetch cannot be served answers the ticket; the reader is never left waiting.
TEST_F(HydrationTest, FailuresAreAnsweredWithTheirStatus) {
    struct Case {
        std::string name;
        std::string identity;
        CallbackFailure failure;
    };
    file("G1", "W1", "W1", "gone.bin", 10);
    {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "G1", "gone.bin", 10, "hg");
        storage->container("workspace", "W1").deleted.insert("G1");
    }
    const std::vector<Case> cases{
        {"norow", "wsfile:missing", CallbackFailure::InvalidRequest},   // no row
        {"folder", "wsf:d1", CallbackFailure::InvalidRequest},          // not a file identity
        {"gone", "wsfile:G1", CallbackFailure::InvalidRequest},         // 410 from the service
    };
    for (const auto& c : cases) {
        placeholder(c.name, 10, c.identity);
        EXPECT_FALSE(front->read(root / c.name, 0, 10)) << c.name;
        EXPECT_EQ(data_writes().back().status, status_of(c.failure)) << c.name;
    }
    EXPECT_TRUE(capture.contains("fetch_data: stale placeholder — answering with a failure"));
    EXPECT_TRUE(capture.contains("run_network_fetch: remote node gone (404/410) — treating as stale placeholder"));

    // A failing query is not a missing row.
    sql("ALTER TABLE workspace_files RENAME TO wf_old");
    placeholder("broken", 10, "wsfile:G1");
    // An earlier case's late answer may land after this one, so look at every answer since.
    const auto before = data_writes().size();
    EXPECT_FALSE(front->read(root / "broken", 0, 10));
    const auto writes = data_writes();
    EXPECT_TRUE(std::any_of(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end(), [](const auto& w) {
        return w.status == status_of(CallbackFailure::Unsuccessful);
    }));
    EXPECT_TRUE(capture.contains("fetch_data failed"));
    sql("ALTER TABLE wf_old RENAME TO workspace_files");

    // Logged out: no session to download with.
    app_state->clear_auth_session();
    remote_file("L1", 10, "hl");
    EXPECT_FALSE(front->read(root / "L1", 0, 10));
    EXPECT_EQ(data_writes().back().status, status_of(CallbackFailure::Unsuccessful));
}

TEST_F(HydrationTest, BeforeTheFirstFullSyncAFetchFailsUnsuccessful) {
    sql("DELETE FROM settings WHERE key = 'initial_sync_complete'");
    remote_file("F1", 100, "h1");
    EXPECT_FALSE(front->read(root / "F1", 0, 100));
    auto w = data_writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].status, 0xC000CF12u);
    EXPECT_TRUE(capture.contains("fetch_data deferred — initial sync not complete"));
    EXPECT_EQ(reads_of("F1"), 0u);
}

TEST_F(HydrationTest, CancellingMidDownloadKeepsThePartialFileAndAnswersNothing) {
    remote_file("F1", 10'000'000, "h1");
    const auto path = "v1.0/workspace/W1/storage/F1/read";
    fake->script(path, fake::Script{});                            // chunk 0 arrives
    fake->script(path, fake::Script::fault_of(fake::Fault::Hold));  // chunk 1 stalls
    auto reader = std::async(std::launch::async, [&] { return front->read(root / "F1", 0, 10'000'000); });
    // Chunk 1 is asked for while chunk 0 still arrives: cancel only once chunk 0 is in the
    // placeholder, so that no write races the cancel.
    auto written = [&] {
        std::int64_t n = 0;
        for (const auto& w : data_writes())
            if (w.status == cf::status::kSuccess) n += w.length;
        return n;
    };
    for (int i = 0; i < 10000 && (fake->held() == 0 || written() < (4 << 20)); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(fake->held(), 1u);
    ASSERT_EQ(written(), 4 << 20);
    ASSERT_TRUE(front->cancel(root / "F1"));
    auto read = reader.get();
    EXPECT_FALSE(read);
    front->wait_idle();

    for (const auto& w : data_writes()) EXPECT_EQ(w.status, cf::status::kSuccess);  // no failure answer
    EXPECT_TRUE(capture.contains("fetch_data cancelled by OS — suppressing failure report"));
    EXPECT_TRUE(fs::exists(data_dir / "cloud_filter_downloads" / "wsfile_F1_h1.bin~.part"));
    EXPECT_FALSE(state_ptr->fetches()->find(p("F1")));
}

TEST_F(HydrationTest, ASlowDownloadThatStillDeliversKeepsItsReader) {
    // One chunk that takes about twice the ticket's time-out to arrive, a piece at a time.
    constexpr std::uint64_t kSize = 640 << 10;
    remote_file("F1", kSize, "h1");
    {
        std::lock_guard lock(storage->mutex);
        storage->trickle_piece = 32 << 10;
        storage->trickle_pause = 50ms;
    }
    front->set_ticket_timeout(500ms);
    auto read = front->read(root / "F1", 0, kSize);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, expected("F1", kSize));
    EXPECT_EQ(reads_of("F1"), 1u);
}

TEST_F(HydrationTest, AFailedWriteIntoTheTicketIsAnsweredRatherThanLeftWaiting) {
    remote_file("F1", 5000, "h1");
    layer->faults().fail_next(cf::FaultPoint::TransferData);
    EXPECT_FALSE(front->read(root / "F1", 0, 5000));
    front->wait_idle();
    EXPECT_TRUE(capture.contains("run_network_fetch: ticket invalidated mid-write — treating as cancellation"));
    EXPECT_FALSE(capture.contains("fetch_data cancelled by OS — suppressing failure report"));
    EXPECT_EQ(data_writes().back().status, status_of(CallbackFailure::Unsuccessful));
}

TEST_F(HydrationTest, ASecondFetchOfTheSameFileCancelsTheFirst) {
    remote_file("F1", 5000, "h1");
    fake->script("v1.0/workspace/W1/storage/F1/read", fake::Script::fault_of(fake::Fault::Hold));
    // The layer gives up on the first request while its download stalls, so the next read of
    // the file raises a second FETCH_DATA while the first still runs.
    front->set_ticket_timeout(std::chrono::milliseconds(100));
    auto first = std::async(std::launch::async, [&] { return front->read(root / "F1", 0, 5000); });
    // Taken while it runs: once the layer gives up, the withdrawn fetch may leave the map at once.
    std::optional<rt::CancellationToken> older;
    for (int i = 0; i < 10000 && !(older = state_ptr->fetches()->find(p("F1"))); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(older);
    EXPECT_FALSE(first.get());
    front->set_ticket_timeout(std::chrono::milliseconds(0));
    auto second = std::async(std::launch::async, [&] { return front->read_all(root / "F1"); });
    for (int i = 0; i < 10000 && !older->is_cancelled(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(older->is_cancelled());
    fake->release_held(true);
    auto got = second.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, expected("F1", 5000));
    front->wait_idle();
    EXPECT_TRUE(capture.contains("fetch_data cancelled by OS — suppressing failure report"));
    EXPECT_FALSE(state_ptr->fetches()->find(p("F1")));
}

// stream_to_ticket against a ticket of its own: what it writes, where, and its progress.
class StreamToTicketTest : public HydrationTest {
protected:
    // Raises one FETCH_DATA through a provider that serves it with stream_to_ticket.
    struct Serve : ProviderOperations {
        fs::path file;
        std::uint64_t start = 0, end = 0, size = 0;
        std::optional<skyvane::ProviderError> error;
        rt::Task<skyvane::Outcome> fetch_data(ProviderState&, const skyvane::Request<cf::FetchDataParams>& r) override {
            auto res = stream_to_ticket(file, r.ticket(), start, end, size, rt::CancellationToken{});
            if (!res) error = res.error();
            co_return res ? skyvane::Outcome{} : skyvane::failed(CallbackFailure::Unsuccessful);
        }
    };
    void SetUp() override {
        HydrationTest::SetUp();
        layer->disconnect(key);
        key = 0;
        serve = std::make_shared<Serve>();
        connect_with(serve);
    }
    std::shared_ptr<Serve> serve;
};

TEST_F(StreamToTicketTest, SlicesAlignmentAndProgress) {
    struct Case {
        std::uint64_t size, start, end;
        std::vector<std::pair<std::int64_t, std::int64_t>> writes;  // offset, length
        std::string error;
    };
    const std::vector<Case> cases{
        {5'000'000, 0, 5'000'000,
         {{0, 1'048'576}, {1'048'576, 1'048'576}, {2'097'152, 1'048'576}, {3'145'728, 1'048'576}, {4'194'304, 805'696}},
         ""},
        {10'000'000, 0, 4'100'000,
         {{0, 1'048'576}, {1'048'576, 1'048'576}, {2'097'152, 1'048'576}, {3'145'728, 950'272}},
         "download failed: Cannot align write at offset 4096000 (remaining 4000)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto name = "s" + std::to_string(n++);
        const auto file = tmp.path() / (name + ".bin");
        std::ofstream(file, std::ios::binary) << std::string(c.size, 'x');
        serve->file = file;
        serve->start = c.start;
        serve->end = c.end;
        serve->size = c.size;
        serve->error.reset();
        placeholder(name, c.size, "wsfile:" + name);
        const auto before = data_writes().size();
        (void)front->read(root / name, 0, 4096);
        front->wait_idle();  // the read returns once its range is there; the fetch runs on
        auto w = data_writes();
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        for (auto i = before; i < w.size(); ++i)
            if (w[i].status == cf::status::kSuccess) got.emplace_back(w[i].offset, w[i].length);
        EXPECT_EQ(got, c.writes) << name;
        EXPECT_EQ(serve->error ? serve->error->message() : "", c.error) << name;
    }
}

TEST_F(StreamToTicketTest, ProgressIsReportedAtEach16MiBAndAtTheEnd) {
    const std::uint64_t size = 40ull << 20;
    const auto file = tmp.path() / "big.bin";
    std::ofstream(file, std::ios::binary) << std::string(size, 'y');
    serve->file = file;
    serve->end = size;
    serve->size = size;
    placeholder("big", size, "wsfile:big");
    ASSERT_TRUE(front->read(root / "big", 0, 4096));
    front->wait_idle();
    std::vector<std::int64_t> completed;
    for (const auto& p : layer->recorder().progress()) {
        EXPECT_EQ(p.total, static_cast<std::int64_t>(size));
        completed.push_back(p.completed);
    }
    EXPECT_EQ(completed, (std::vector<std::int64_t>{16ll << 20, 32ll << 20, 40ll << 20}));
}

}  // namespace
}  // namespace quilta::cloud_filter::testing
