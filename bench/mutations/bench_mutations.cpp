// The mutation queue's two hot paths against references in the same run, on real database files:
// - load_pending_set over 10,000 unfinished jobs of one container, against the same two SELECTs
//   stepped through the C API with every column fetched and nothing decoded;
// - 10,000 renames enqueued, one immediate transaction each, against as many bare INSERTs of the
//   same rows, one immediate transaction each.
// Prints the best of several rounds, the ratios, and the resident memory a loaded set holds. The
// files live in /dev/shm when it is there: on a disk the commits' flushes hide what the code costs.
// Log lines are formatted as in the program but written nowhere.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/memory.hpp"
#include "base/logging_pipeline.hpp"
#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/transaction.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/pending_set.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;

// Times two operations of the mutation queue next to hand-written SQLite code doing comparable
// work, and prints both times with their ratio. Each measurement runs on a Db, a temporary folder
// with a freshly initialised database that is deleted when the object goes out of scope.
// bench_load fills one database through seed() and reads it repeatedly, while bench_enqueue takes
// a new database for each side of each round. A failed setup step or benchmarked call aborts the
// process, so a broken run prints no ratio for that part.
constexpr int kJobs = 10'000;
// The fastest round is the one reported, which drops rounds slowed by other activity on the
// machine.
constexpr int kRounds = 5;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

fs::path make_folder(const char* tag) {
    return bench::make_memory_temp_folder(std::string("quilta-bench-mutations-") + tag);
}

// Owns the folder, the pool and one connection, which stays checked out for the object's whole
// life, so the timed loops do not include fetching one.
struct Db {
    fs::path dir;
    std::optional<db::DbPool> pool;
    std::optional<db::DbConnection> conn;

    explicit Db(const char* tag) : dir(make_folder(tag)) {
        if (dir.empty()) std::abort();
        auto p = db::init_database(dir / "sync_v1.db");
        if (!p) {
            std::fprintf(stderr, "%s\n", p.error().message.c_str());
            std::abort();
        }
        pool.emplace(std::move(*p));
        conn.emplace(std::move(*pool->get()));
    }
    ~Db() {
        // The order matters: the connection goes before its pool, and both before the folder, so
        // the database is closed when its files are deleted. Errors from the removal are ignored.
        conn.reset();
        pool.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void exec(const std::string& sql) {
        if (auto ok = conn->exec(sql); !ok) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), ok.error().message.c_str());
            std::abort();
        }
    }
};

// 10,000 unfinished jobs of W1 (a quarter pushed, of every kind) and as many of W2.
void seed(Db& d) {
    // Numbers i from 0 to 19999 become one row each. Of every 16 rows, 4 are pushed, 2 paused, 1
    // retrying and 9 active, so W1 gets 2,500 pushed jobs and 7,500 others. Node ids repeat after
    // 7,000, which gives W1 nodes with two jobs: node0 has a pushed rename from i = 0 and an
    // active one from i = 7000. The row counts are written into the SQL and do not follow kJobs.
    const char* sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
        "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, payload_json, "
        "state_json, status_category, created_at, updated_at) SELECT "
        "CASE i % 4 WHEN 0 THEN 'rename' WHEN 1 THEN 'move' WHEN 2 THEN 'delete' ELSE 'mkdir' END, 'workspace', "
        "CASE WHEN i < 10000 THEN 'W1' ELSE 'W2' END, 'folder', 'node' || (i % 7000), "
        "CASE i % 4 WHEN 0 THEN '{\"Rename\":{\"old_name\":\"Quarterly report ' || i || '\",\"new_name\":\"Report ' || i || '\"}}' "
        "WHEN 1 THEN '{\"Move\":{\"old_parent_id\":\"0f2a9c4e-' || i || '\",\"new_parent_id\":\"91be07aa-' || i || '\"}}' "
        "WHEN 2 THEN '{\"Delete\":{\"history_id\":null}}' "
        "ELSE '{\"Mkdir\":{\"parent_id\":\"root\",\"name\":\"New folder ' || i || '\",\"temp_id\":\"temp_' || i || '\"}}' END, "
        "CASE WHEN i % 16 < 4 THEN '\"Pushed\"' ELSE '\"Pending\"' END, "
        "CASE WHEN i % 16 < 4 THEN 'pushed' WHEN i % 16 < 6 THEN 'paused' WHEN i % 16 < 7 THEN 'retrying' ELSE 'active' END, "
        "'2026-04-06T10:15:30+00:00', '2026-04-06T10:15:30+00:00' FROM n";
    d.exec(sql);
}

// A NULL column becomes an empty string. The text is requested before its byte count, so that the
// count is that of the UTF-8 form, and it is copied because SQLite's pointer does not outlive the
// next step.
std::string column_text(sqlite3_stmt* s, int i) {
    auto p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

// The load's two statements, stepped with every column fetched and nothing decoded.
std::size_t raw_selects(sqlite3* db) {
    const std::string head = std::string("SELECT ") + db::kMutationJobColumns + " FROM mutation_jobs WHERE (";
    // The two conditions do not overlap, so no job is counted twice: on the seeded data they give
    // 2,500 and 7,500 rows for W1.
    const char* where[] = {"status_category = 'pushed'",
                           "status_category = 'active' OR status_category = 'retrying' OR status_category = 'paused'"};
    std::size_t rows = 0, bytes = 0;
    for (const char* w : where) {
        sqlite3_stmt* s = nullptr;
        // The parenthesis opened in head closes here. Without it, AND would bind tighter than the
        // ORs, and active or retrying jobs of W2 would be read too.
        const std::string sql = head + w + ") AND container_type = ? AND container_id = ? ORDER BY id ASC";
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
        sqlite3_bind_text(s, 1, "workspace", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, "W1", -1, SQLITE_STATIC);
        while (sqlite3_step(s) == SQLITE_ROW) {
            ++rows;
            // The 15 has to match the number of columns in kMutationJobColumns: a lower count
            // leaves columns unfetched, and SQLite leaves reads past the last column undefined.
            for (int c = 0; c < 15; ++c) bytes += column_text(s, c).size();
        }
        sqlite3_finalize(s);
    }
    // Using bytes in the result keeps the column copies from being optimised away. The seeded rows
    // contain text, so the comparison adds 0 and the result is the row count.
    return rows + (bytes == 0);
}

void bench_load() {
    Db d("load");
    seed(d);
    long held = 0;
    std::size_t entries = 0, rows = 0;
    {
        // Measured on the first load, before freed memory from earlier loads can be reused and
        // hide the growth. The set is still alive at the second reading. The difference covers the
        // whole process, so it can include pages SQLite cached during the load.
        const long before = bench::current_rss_kib();
        auto set = mutations::load_pending_set(*d.conn, "workspace", "W1");
        if (!set) std::abort();
        held = bench::current_rss_kib() - before;
        entries = set->entries.size();
    }
    // Starts far above any real time, so the first round always replaces it.
    double best_ours = 1e18, best_raw = 1e18;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        rows = raw_selects(d.conn->handle());
        best_raw = std::min(best_raw, ms_since(start));
        start = Clock::now();
        auto set = mutations::load_pending_set(*d.conn, "workspace", "W1");
        // The clock is read while the set still exists, so freeing it is not timed.
        best_ours = std::min(best_ours, ms_since(start));
        if (!set) std::abort();
    }
    std::printf("files in %s\n", d.dir.parent_path().c_str());
    std::printf("load_pending_set, %d unfinished jobs of one container (%zu rows read, %zu entries), best of %d:\n", kJobs,
                rows, entries, kRounds);
    std::printf("  %-52s %9.2f ms\n", "the two SELECTs, columns fetched, nothing decoded", best_raw);
    std::printf("  %-52s %9.2f ms\n", "load_pending_set", best_ours);
    // For example, 12 ms against 5 ms prints 2.40.
    std::printf("  ratio load_pending_set / bare SELECTs: %.2f (aim: within 3)\n", best_ours / best_raw);
    std::printf("  resident memory the first loaded set added: %ld KiB\n", held);
}

void bench_enqueue() {
    double best_ours = 1e18, best_raw = 1e18;
    for (int round = 0; round < kRounds; ++round) {
        {
            // Opened before the clock starts and removed after it is read, so neither is timed. A
            // new database each round means that no round writes into a table grown by the one
            // before.
            Db d("enqueue");
            const auto start = Clock::now();
            for (int i = 0; i < kJobs; ++i) {
                // Each rename has its own node, so no enqueue meets an earlier job for the same
                // node.
                const std::string node = "node" + std::to_string(i);
                const mutations::MutationPayload payload{
                    mutations::MutationPayload::Rename{"Quarterly report " + std::to_string(i), "Report " + std::to_string(i)}};
                auto r = db::run_immediate_transaction(*d.conn, [&](db::DbConnection& c) {
                    return mutations::enqueue_rename_or_move_mutation(c, "rename", "workspace", "W1", "file", node, payload);
                });
                if (!r) std::abort();
            }
            best_ours = std::min(best_ours, ms_since(start));
        }
        {
            Db d("insert");
            sqlite3* db = d.conn->handle();
            sqlite3_stmt* ins = nullptr;
            // Prepared once, before the clock starts, so each timed row costs only its strings,
            // the binds, one step and the transaction.
            sqlite3_prepare_v2(db,
                               "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, "
                               "node_id, payload_json, state_json, status_category, created_at, updated_at) "
                               "VALUES ('rename', 'workspace', 'W1', 'file', ?, ?, '\"Pending\"', 'active', ?, ?)",
                               -1, &ins, nullptr);
            const auto start = Clock::now();
            for (int i = 0; i < kJobs; ++i) {
                const std::string node = "node" + std::to_string(i);
                const std::string payload = "{\"Rename\":{\"old_name\":\"Quarterly report " + std::to_string(i) +
                                            "\",\"new_name\":\"Report " + std::to_string(i) + "\"}}";
                // Taken per row and inside the timing, and used for both created_at and
                // updated_at.
                const std::string stamp = db::rfc3339(db::wall_now());
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                sqlite3_bind_text(ins, 1, node.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ins, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ins, 3, stamp.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ins, 4, stamp.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
                // A statement that has been stepped must be reset before it can be bound again;
                // without this, the next iteration's binds would be refused.
                sqlite3_reset(ins);
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            }
            best_raw = std::min(best_raw, ms_since(start));
            // Finalized before d goes out of scope, since an open statement keeps SQLite from
            // fully closing the connection.
            sqlite3_finalize(ins);
        }
    }
    std::printf("%d renames of distinct nodes, one immediate transaction each, best of %d:\n", kJobs, kRounds);
    std::printf("  %-52s %9.2f ms\n", "bare INSERTs through the C API", best_raw);
    std::printf("  %-52s %9.2f ms\n", "enqueue_rename_or_move_mutation", best_ours);
    std::printf("  ratio enqueue / bare INSERT: %.2f (aim: within 2)\n", best_ours / best_raw);
}

}  // namespace

int main() {
    // Has to come before the first database is opened, so that logging from the setup is silenced
    // too.
    quilta::log::detail::set_outputs({});
    bench_load();
    bench_enqueue();
    // The high-water mark of the whole process, seeding and both benchmarks included, so it is not
    // comparable with the figure for one loaded set.
    std::printf("peak resident set of the run: %ld KiB\n", bench::peak_rss_kib());
    return 0;
}
