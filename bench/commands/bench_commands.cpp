// The sync status the dashboard polls every 5 seconds, answered through the dispatcher over a
// busy account (100,000 completed downloads, 2,000 live upload jobs of 50 chunks, 10,000
// outstanding mutations), next to its six statements stepped through the SQLite C API on the
// same file. Compare the items_per_second of the pair: SyncStatus / RawStatements (aim: within 1.5x).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "bench/support/process.hpp"
#include "commands/sync.hpp"
#include "db/database.hpp"
#include "db/helpers/db_time.hpp"
#include "db/transaction.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"

namespace {

using namespace quilta;
using namespace std::chrono_literals;

// Download i is stamped i seconds before the fill, so the 100,000 rows reach back about 27.8 hours
// and all but a few hundred lie outside the counted windows.
constexpr int kDownloads = 100'000;
constexpr int kJobs = 2'000;
// 2,000 jobs of 50 chunks make 100,000 chunk rows. With the downloads and mutations, the fill
// inserts 212,000 rows.
constexpr int kChunksPerJob = 50;
constexpr int kMutations = 10'000;

// Job i: most upload, some hash, some retry an upload.
const char* job_state(int i) {
    // Over jobs 1 to 2,000 this gives 1,000 uploading, 500 hashing and 500 retrying. The retrying
    // state also holds the word "Uploading" inside resume_from, so a plain text search finds 1,500
    // jobs.
    switch (i % 4) {
        case 0: case 1: return R"({"Uploading":{"next_chunk_order":20}})";
        case 2: return R"("Hashing")";
        default: return R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":1,"last_error":"x"}})";
    }
}

// Owns the temporary folder, the database in it and the app state that answers from it. Any step
// of the set-up that fails aborts the process, so a benchmark never runs over a half-filled
// account.
struct World {
    std::filesystem::path dir = bench::make_temp_folder("quilta-bench-commands");
    std::optional<db::DbPool> pool;
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
    World() {
        if (dir.empty()) std::abort();
        auto p = db::init_database(dir / "sync_v1.db");
        if (!p) std::abort();
        pool.emplace(std::move(*p));
        auto conn = pool->get();
        if (!conn) std::abort();
        const auto now = db::wall_now();
        // One transaction for the whole fill: committing each of the 212,000 inserts on its own
        // would make the set-up far slower.
        auto filled = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) -> VoidResult {
            auto download = c.prepare("INSERT INTO transfer_history (direction, status, file_name, created_at, updated_at) "
                                      "VALUES ('download', 'completed', 'f', ?1, ?1)");
            for (int i = 0; i < kDownloads; ++i) {
                // One a second going back: 600 within the window, 120 within the active one.
                download->bind(1, db::micros_z(now - std::chrono::seconds(i)));
                download->exec();
                // A stepped statement must be reset before it can be bound and run again.
                download->reset();
            }
            auto job = c.prepare("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, status_category, "
                                 "created_at, updated_at) VALUES ('a', '/t', '{}', ?, ?, 'c', 'u')");
            auto chunk = c.prepare("INSERT INTO upload_chunks (job_id, chunk_order, offset_bytes, size_bytes, state, updated_at) "
                                   "VALUES (?, ?, 0, 1, ?, 'u')");
            // Counts from 1 because i is also bound as the chunks' job_id. This relies on the
            // fresh upload_jobs table handing out ids 1, 2, 3 and so on in insert order.
            for (int i = 1; i <= kJobs; ++i) {
                job->bind(1, job_state(i));
                // Must agree with job_state: i % 4 == 3 is its retrying branch, and hashing jobs
                // count as active.
                job->bind(2, i % 4 == 3 ? "retrying" : "active");
                job->exec();
                job->reset();
                for (int k = 1; k <= kChunksPerJob; ++k) {
                    chunk->bind(1, i);
                    chunk->bind(2, k);
                    // Chunks 1 to 19 are done and 20 to 50 pending, which fits the
                    // next_chunk_order of 20 in the uploading state. Each job thus has 19 done
                    // chunks and 31 pending ones.
                    chunk->bind(3, k < 20 ? "done" : "pending");
                    chunk->exec();
                    chunk->reset();
                }
            }
            auto mutation = c.prepare("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, "
                                      "node_id, payload_json, status_category, created_at, updated_at) VALUES ('Mkdir', "
                                      "'workspace', 'W1', 'folder', 'n', '{}', ?, 'c', 'u')");
            for (int i = 0; i < kMutations; ++i) {
                mutation->bind(1, i % 2 ? "active" : "retrying");
                mutation->exec();
                mutation->reset();
            }
            return {};
        });
        if (!filled) std::abort();
        conn->release();
        app->set_db_pool(*pool);
    }
    // The order matters: the app lets go of the pool, then the pool itself goes, and the folder is
    // removed last, once the database in it is no longer in use.
    ~World() {
        app->clear_db_pool();
        pool.reset();
        std::filesystem::remove_all(dir);
    }
};

// Filled on the first call and shared by both benchmarks, so they read the same rows. Both call it
// before their timed loop, which keeps the fill out of the measurement.
World& world() {
    static World w;
    return w;
}

// Keeps the answer's text whether the command resolved or rejected, so that a failure's text can
// be shown as the reason the benchmark was skipped.
struct Channel : ipc::ReplyChannel {
    std::string json;
    void resolve(std::string j) override { json = std::move(j); }
    void reject(std::string j) override { json = std::move(j); }
};

struct NoShell : ipc::AppHandle {
    void exit(int) override {}
    void emit(std::string_view, const ipc::Json&) override {}
};

void BM_SyncStatus(benchmark::State& state) {
    auto& w = world();
    boost::asio::io_context io;
    ipc::ManagedState managed;
    managed.manage(w.app);
    NoShell shell;
    // Spawning just queues the task on io. Nothing of it runs until io.run() below, on the
    // benchmark's own thread, so there is no thread switch in the measured time.
    ipc::Dispatcher dispatcher(managed, shell, [&io](ipc::Task<void> task, std::string) {
        boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    });
    commands::register_sync_commands(dispatcher);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto channel = std::make_shared<Channel>();
        ipc::IpcCall call{"get_sync_status", nlohmann::json::object(), ipc::Reply(channel, "get_sync_status")};
        dispatcher.dispatch(call);
        call = ipc::IpcCall{};
        // A run that ends for lack of work leaves the context stopped. Without the restart, the
        // second iteration's run would return at once and leave the answer empty.
        io.restart();
        io.run();
        bytes = channel->json.size();
        // The filled account always has live jobs, so an answer without "Syncing" is an error or a
        // wrong status. It ends the benchmark with that answer as the message.
        if (channel->json.find("Syncing") == std::string::npos) {
            state.SkipWithError(channel->json.c_str());
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}

// Runs a one-number query with its values bound as text in order. A query that cannot be prepared
// or yields no row counts as 0.
std::int64_t count(sqlite3* h, const std::string& sql, const std::vector<std::string>& binds) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr);
    for (std::size_t i = 0; i < binds.size(); ++i) sqlite3_bind_text(s, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    std::int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return n;
}

// The same six statements, the uploading jobs told apart by a look at the state's text.
void BM_RawStatements(benchmark::State& state) {
    auto& w = world();
    sqlite3* h = nullptr;
    // A second connection to the file the pool already has open. Reading is enough here, as none
    // of the six statements writes.
    sqlite3_open_v2((w.dir / "sync_v1.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    std::int64_t total = 0;
    for (auto _ : state) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h, "SELECT id, state_json FROM upload_jobs WHERE status_category = ? OR status_category = ?", -1, &s,
                           nullptr);
        sqlite3_bind_text(s, 1, "active", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, "retrying", -1, SQLITE_STATIC);
        std::vector<std::string> uploading;
        std::int64_t loaded = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            ++loaded;
            const std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
            // This also matches the retrying jobs, whose resume_from names Uploading, so 1,500 of
            // the 2,000 loaded ids are kept.
            if (text.find("Uploading") != std::string_view::npos) uploading.push_back(std::to_string(sqlite3_column_int64(s, 0)));
        }
        sqlite3_finalize(s);
        std::string in = "job_id IN (";
        // Writes one placeholder per id: three ids give "job_id IN (?, ?, ?" before the closing
        // bracket.
        for (std::size_t i = 0; i < uploading.size(); ++i) in += i ? ", ?" : "?";
        in += ")";
        total = count(h, "SELECT COUNT(*) FROM upload_chunks WHERE " + in, uploading);
        auto done = uploading;
        // The state's placeholder comes after the id list, so "done" has to be the last value,
        // here number 1,501.
        done.emplace_back("done");
        total += count(h, "SELECT COUNT(*) FROM upload_chunks WHERE " + in + " AND state = ?", done);
        // Taken anew in each iteration, so the windows move on while the rows stand still: 30
        // seconds after the fill, about 570 downloads are left in the longer window and 90 in the
        // shorter.
        const auto now = db::wall_now();
        for (auto window : {600s, 120s})
            total += count(h, "SELECT COUNT(*) FROM transfer_history WHERE (direction = ? AND status = ?) AND updated_at >= ?",
                           {"download", "completed", db::micros_z(std::chrono::time_point_cast<std::chrono::seconds>(now) - window)});
        total += count(h, "SELECT COUNT(*) FROM mutation_jobs WHERE status_category = ? OR status_category = ?", {"active", "retrying"});
        // Right after the fill the sum is about 116,220: 2,000 jobs, 75,000 chunks, 28,500 done
        // chunks, 720 downloads and 10,000 mutations. A very different counter means a statement
        // failed or the fill changed.
        total += loaded;
    }
    sqlite3_close(h);
    state.counters["sum"] = static_cast<double>(total);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawStatements)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SyncStatus)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
