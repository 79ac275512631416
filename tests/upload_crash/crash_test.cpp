// An upload killed with SIGKILL at chosen points and started again: the service never receives a
// chunk it holds a second time, and ends with exactly the staged bytes, placed once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/upload/big_files.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"
#include "upload/insert.hpp"

namespace quilta::upload::testing {
namespace {

// Large enough that the hashing and each kill point take a while, small enough that each of the
// runs below stays a few seconds under the sanitizers.
constexpr std::uint64_t kSize = 128ull << 20;
constexpr std::uint64_t kChunk = 4ull << 20;
constexpr int kChunks = static_cast<int>(kSize / kChunk);

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        account = fake::install_account_handlers(*fake);
        {
            std::lock_guard lock(account->mutex);
            account->default_upload_limits["chunk_size"] = kChunk;
        }
        uploads = fake::install_upload_handlers(*fake);
        storage = fake::install_storage_handlers(*fake);
        {
            std::lock_guard lock(storage->mutex);
            storage->container("workspace", "W1");
        }
        // The storage side keeps the assembled file's digest as its content: no 512 MiB in memory.
        uploads->on_completed = [s = storage](const fake::FakeUploadSession& session) {
            std::lock_guard lock(s->mutex);
            s->uploads[session.id] = session.assembled_sha384;
            s->upload_sizes[session.id] = kSize;
            s->upload_hashes[session.id] = session.assembled_sha256;
        };
        db_path = dir.path / "sync_v1.db";
        auto pool = db::init_database(db_path);
        ASSERT_TRUE(pool) << pool.error().message;
        auto c = pool->get();
        ASSERT_TRUE(c);
        source = (dir.path / "big.bin").string();
        staged = (dir.path / "temp_9.tmp").string();
        write_random(source, kSize, 3);
        ASSERT_EQ(std::system(("cp '" + source + "' '" + staged + "'").c_str()), 0);
        SQLite::Statement row(c->db(),
                              "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, "
                              "size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ('temp_9', 'W1', 'r', "
                              "'big.bin', 'root', 'v', 'c', 'm', 0, '', '', 'x', 'x', 0, 0, 0)");
        row.exec();
        const UploadTarget target{UploadTarget::AddToWorkspace{"W1", "root"}};
        ASSERT_TRUE(insert_upload_job(*c, "big.bin", staged, target, std::nullopt, db::wall_now() - std::chrono::seconds(60)));
    }

    pid_t start_child() {
        // Made before the fork: the child of a process with other threads may not allocate.
        const std::string url = fake->base_url();
        std::vector<std::string> env_text{"ASAN_OPTIONS=detect_leaks=0"};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=") env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A whole program, like the other whole-program runs: checked for memory faults, not
            // for what its libraries keep until exit.
            ::execle(QUILTA_CRASH_CHILD, QUILTA_CRASH_CHILD, db_path.c_str(), url.c_str(), "4", nullptr, env.data());
            ::_exit(127);
        }
        return pid;
    }
    int wait_child(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    // The chunk orders the fake answered 200 for, per session.
    std::map<std::string, std::set<std::int32_t>> accepted() {
        std::map<std::string, std::set<std::int32_t>> out;
        std::lock_guard lock(uploads->mutex);
        for (const auto& e : uploads->chunk_log)
            if (e.status == 200) out[e.session_id].insert(e.order);
        return out;
    }
    void exec(const std::string& sql) {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        db.exec(sql);
    }
    template <class Pred>
    bool eventually(Pred pred) {
        for (int i = 0; i < 300000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    long long scalar(const std::string& sql) {
        auto pool = db::init_database(db_path);
        auto c = pool->get();
        SQLite::Statement q(c->db(), sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    }

    // After the restart ran to its end: no chunk the service held was sent again, `completes`
    // completion requests, one session, the staged bytes placed once, and nothing left behind.
    void expect_placed_once(const std::map<std::string, std::set<std::int32_t>>& held, std::size_t logged_before,
                            const std::string& expected, std::uint64_t completes) {
        std::lock_guard lock(uploads->mutex);
        EXPECT_EQ(uploads->sent_again(held, logged_before), 0u) << "chunks the service held were sent again";
        EXPECT_EQ(uploads->complete_requests, completes);
        EXPECT_EQ(uploads->sessions.size(), 1u) << "one upload session for one file";
        const fake::FakeUploadSession* done = nullptr;
        for (const auto& [id, s] : uploads->sessions)
            if (s.completed) done = &s;
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->assembled_sha384, expected);
        {
            std::lock_guard slock(storage->mutex);
            int files = 0;
            for (const auto& [nid, n] : storage->container("workspace", "W1").nodes)
                if (n.type == "file") {
                    ++files;
                    EXPECT_EQ(n.content, expected);
                }
            EXPECT_EQ(files, 1);
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_9' AND server_file_id IS NOT NULL"), 1);
        EXPECT_FALSE(std::filesystem::exists(staged));
    }
    // Starts the child again once the service has settled, and checks its end as above, counting
    // only the chunks sent from then on as sent again.
    void restart_and_expect_placed_once(const std::map<std::string, std::set<std::int32_t>>& held, const std::string& expected,
                                        std::uint64_t completes) {
        std::size_t logged_before = 0;
        {
            std::lock_guard lock(uploads->mutex);
            logged_before = uploads->chunk_log.size();
        }
        const pid_t second = start_child();
        EXPECT_EQ(wait_child(second), 0);
        expect_placed_once(held, logged_before, expected, completes);
    }
    // The job's state as the child last committed it.
    std::string job_state() {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "SELECT state_json FROM upload_jobs");
        return q.executeStep() ? q.getColumn(0).getString() : "<none>";
    }

    db::testing::TempDir dir;
    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>();
    std::shared_ptr<fake::AccountEndpoints> account;
    std::shared_ptr<fake::UploadEndpoints> uploads;
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::filesystem::path db_path;
    std::string source, staged;
};

class KilledAfterChunks : public CrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledAfterChunks, TheUploadEndsWholeAndPlacedOnce) {
    const int k = GetParam();
    const std::string expected = sha384sum(source);
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from = static_cast<std::uint64_t>(k) + 1;
    }
    const pid_t first = start_child();
    uploads->wait_held(1);
    ::kill(first, SIGKILL);
    wait_child(first);
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from.reset();
    }
    uploads->release_held_chunks();
    std::size_t logged_before = 0;
    {
        // The held requests end after the kill; what they stored counts as held by the service.
        std::unique_lock lock(uploads->mutex);
        uploads->changed.wait(lock, [&] { return uploads->in_flight == 0; });
        logged_before = uploads->chunk_log.size();
    }
    const auto held = accepted();
    EXPECT_GE(held.empty() ? 0u : held.begin()->second.size(), static_cast<std::size_t>(k));

    const pid_t second = start_child();
    EXPECT_EQ(wait_child(second), 0);
    expect_placed_once(held, logged_before, expected, 1);
}

// Killed with every chunk confirmed while the completion request is at the service: the service
// finishes it after the kill, the restart completes again (answered as done) and places the file once.
TEST_F(CrashTest, KilledWhileCompletingPlacesTheFileOnce) {
    const std::string expected = sha384sum(source);
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_completes = true;
    }
    const pid_t first = start_child();
    {
        std::unique_lock lock(uploads->mutex);
        uploads->changed.wait(lock, [&] { return uploads->held_completes_now > 0; });
    }
    ::kill(first, SIGKILL);
    wait_child(first);
    uploads->release_held_chunks();
    {
        std::unique_lock lock(uploads->mutex);
        uploads->changed.wait(lock, [&] { return uploads->held_completes_now == 0 && uploads->in_flight == 0; });
    }
    const auto held = accepted();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second.size(), static_cast<std::size_t>(kChunks));
    restart_and_expect_placed_once(held, expected, 2);
}

// Killed while the staged copy is being hashed: the restart hashes again and sends the file once.
TEST_F(CrashTest, KilledWhileHashingSendsTheFileOnce) {
    const std::string expected = sha384sum(source);
    const pid_t first = start_child();
    bool hashing = false;
    for (int i = 0; i < 30000 && !hashing; ++i) {
        hashing = job_state() == R"("Hashing")";
        if (!hashing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(first, SIGKILL);
    wait_child(first);
    ASSERT_TRUE(hashing);
    {
        std::lock_guard lock(uploads->mutex);
        EXPECT_TRUE(uploads->chunk_log.empty()) << "nothing is sent before the copy is hashed";
    }
    const pid_t second = start_child();
    EXPECT_EQ(wait_child(second), 0);
    expect_placed_once({}, 0, expected, 1);
}

// Killed inside the placement: while the service holds the addfile request (it places the file
// after the kill), or once its answer came while the job's row is being deleted. The restart
// finds the file the placement made and places nothing more.
class KilledWhilePlacing : public CrashTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledWhilePlacing, TheFileIsPlacedOnce) {
    const bool answered = GetParam();
    const std::string expected = sha384sum(source);
    const std::string addfile = "v1.0/workspace/W1/storage/root/addfile/";
    if (answered)
        exec("CREATE TRIGGER slow_delete BEFORE DELETE ON upload_jobs BEGIN SELECT count(*) FROM (WITH RECURSIVE n(x) AS "
             "(SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000000) SELECT x FROM n); END");
    else
        fake->script(addfile, fake::Script::fault_of(fake::Fault::Hold));
    const auto files = [&] {
        std::lock_guard lock(storage->mutex);
        int n = 0;
        for (const auto& [id, node] : storage->container("workspace", "W1").nodes) n += node.type == "file";
        return n;
    };
    const pid_t first = start_child();
    ASSERT_TRUE(eventually([&] { return fake->count(addfile) == 1; }));
    if (answered) {
        ASSERT_TRUE(eventually([&] { return files() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
        ASSERT_TRUE(eventually([&] { return fake->held() == 1; }));
    }
    ::kill(first, SIGKILL);
    wait_child(first);
    if (answered) {
        EXPECT_EQ(job_state(), R"("Finishing")");
        exec("DROP TRIGGER slow_delete");
    } else {
        fake->release_held();
        ASSERT_TRUE(eventually([&] { return files() == 1; }));
    }
    restart_and_expect_placed_once(accepted(), expected, 1);
    EXPECT_EQ(fake->count(addfile), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answered, KilledWhilePlacing, ::testing::Bool());

INSTANTIATE_TEST_SUITE_P(Points, KilledAfterChunks, ::testing::Values(0, 1, kChunks / 2, kChunks - 1));

}  // namespace
}  // namespace quilta::upload::testing
