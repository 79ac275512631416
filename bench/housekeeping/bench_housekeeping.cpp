// The housekeeping run against references in the same run, on real database files:
// - one run over 100,000 transfer-history rows, 50,000 tombstones, 20,000 mutation jobs and 5,000
//   unfinished uploads with their staged copies, against the same statements stepped through the
//   C API on the same kind of connection (the staged copies looked at as often);
// - purge_orphaned_temp_files over 5,000 temporary file rows and 5,000 staged paths, against one
//   DELETE doing the match with instr() in SQL.
// Every round starts from a copy of the same seeded file. Prints the best of several rounds and
// the ratios. The files live in /dev/shm when it is there. Log lines are written nowhere.
#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/logging_pipeline.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/upload_job.hpp"
#include "mutations/temp_id.hpp"
#include "runtime/clock.hpp"
#include "sync/housekeeping/mod.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;

// Rounds per side: race() plays 2 * kRounds in all, ten fresh copies of the seeded file.
constexpr int kRounds = 5;
constexpr int kHistory = 100'000, kTombstones = 50'000, kMutationJobs = 20'000, kUploads = 5'000;
constexpr int kTempRows = 5'000, kTempPaths = 5'000;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Aborting runs no destructors and skips the cleanup at the end of main, so the database files of
// a failed run stay where they are.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Both members are optional because they are filled from results that may fail. The connection is
// declared after the pool, so it is destroyed first and goes back while its pool still exists.
struct Db {
    std::optional<db::DbPool> pool;
    std::optional<db::DbConnection> conn;
    explicit Db(const fs::path& file) {
        auto p = db::init_database(file);
        if (!p) die(p.error().message);
        pool.emplace(std::move(*p));
        auto c = pool->get();
        if (!c) die(c.error().message);
        conn.emplace(std::move(*c));
    }
    void exec(const std::string& sql) {
        if (auto ok = conn->exec(sql); !ok) die(sql + ": " + ok.error().message);
    }
};

// A common table expression n holding i = 0 to count - 1, to be put in front of an INSERT ...
// SELECT. The recursion adds a row while i < count - 1, so series(5) compares with 4 and gives 0,
// 1, 2, 3, 4. The first row comes unconditionally, so count must be at least 1.
std::string series(int count) {
    return fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ", count - 1);
}

// A tenth of the downloads stalled (half never started), half the tombstones expired, half the
// mutation jobs failed a week and a day ago; the uploads' copies are all on disk.
void seed_run(Db& d, const fs::path& stage, db::WallTime now) {
    // Two ages on either side of the limits used in raw_run: two hours lies beyond both the
    // 30-minute and the one-hour cutoff, five minutes within both.
    const auto old = db::micros_z(now - std::chrono::hours(2)), fresh = db::micros_z(now - std::chrono::minutes(5));
    // Of every 20 rows, i % 20 = 0 is a download in progress with a null progress_at, and i % 20 =
    // 1 an upload in progress, which the download-only UPDATEs pass over. So 5,000 rows end up
    // failed.
    d.exec(series(kHistory) + fmt::format(
        "INSERT INTO transfer_history (direction, status, file_name, file_size, workspace_id, created_at, updated_at, "
        "progress_at) SELECT CASE WHEN i % 2 = 0 THEN 'download' ELSE 'upload' END, "
        "CASE WHEN i % 20 < 2 THEN 'in_progress' ELSE 'completed' END, 'Report ' || i || '.pdf', 4096, 'W1', '{0}', '{0}', "
        "CASE WHEN i % 20 = 0 THEN NULL ELSE '{1}' END FROM n", old, fresh));
    // Even rows get the two-hour age, so 25,000 tombstones are past the one-hour limit and 25,000
    // stay.
    d.exec(series(kTombstones) + fmt::format(
        "INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) "
        "SELECT 'workspace', 'W1', 'node-' || i, 'file', CASE WHEN i % 2 = 0 THEN '{}' ELSE '{}' END FROM n", old, fresh));
    // Doubled braces are fmt's escape for a single one, so the stored payload reads
    // {"Delete":{"history_id":null}}. The stamps come from the same rfc3339 formatter as the
    // cutoff they are compared with, and eight days is one more than the limit of seven.
    d.exec(series(kMutationJobs) + fmt::format(
        "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, payload_json, "
        "state_json, status_category, created_at, updated_at) SELECT 'delete', 'workspace', 'W1', 'file', 'node-' || i, "
        "'{{\"Delete\":{{\"history_id\":null}}}}', '\"Pending\"', CASE WHEN i % 2 = 0 THEN 'failed' ELSE 'active' END, "
        "'{0}', '{0}' FROM n", db::rfc3339(now - std::chrono::hours(24 * 8))));
    // The paths must match the files made at the end of this function: row 7 names temp_up7.bin in
    // the stage folder.
    d.exec(series(kUploads) + fmt::format(
        "INSERT INTO upload_jobs (file_name, temp_file_path, file_size, target_json, status_category, created_at, "
        "updated_at) SELECT 'Upload ' || i || '.bin', '{}/temp_up' || i || '.bin', 1048576, "
        "'{{\"AddToWorkspace\":{{\"workspace_id\":\"W1\",\"parent_folder_id\":\"root\"}}}}', 'active', 'c', 'u' FROM n",
        stage.string()));
    d.exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
           "intelligence, user_status, org_domain) VALUES ('W1', 'r', 'W1', 'W1', 'p', 'p', 0, 'joined', 'acme')");
    d.exec("INSERT INTO settings (key, value) VALUES ('initial_sync_complete', 'true')");
    // One byte is enough although the rows claim 1 MiB, because the reference side only calls
    // stat() on the copies. Each stream is a temporary, closed at the end of its statement, so
    // 5,000 files are not held open together.
    for (int i = 0; i < kUploads; ++i) std::ofstream(stage / fmt::format("temp_up{}.bin", i)) << "x";
}

// 5,000 temporary file rows, half of them named inside a longer staged path of an unfinished upload.
void seed_temp_files(Db& d) {
    // Ids run from temp_00000 to temp_04999. The text does not pass through fmt::format, so %05d
    // reaches SQLite's own printf. Padding to five digits keeps one id from being part of another,
    // which a substring match relies on.
    d.exec(series(kTempRows) +
           "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, "
           "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, server_file_id) SELECT "
           "printf('temp_%05d', i), 'W1', 'r', 'f' || i, 'root', 'v', 'c', 'm', 1, 'h', 'sha384', 'text/plain', 'text', "
           "0, 0, 0, NULL FROM n");
    // Shifting by 2,500 makes the paths name temp_02500 to temp_07499. Ids 02500 to 04999 are
    // therefore in use and stay, while the 2,500 ids below them are orphans. The JSON braces are
    // single here because fmt does not see this text.
    d.exec(series(kTempPaths) +
           "INSERT INTO upload_jobs (file_name, temp_file_path, file_size, target_json, status_category, created_at, "
           "updated_at) SELECT 'u' || i, printf('/stage/uploads/copy-temp_%05d-1.bin', i + 2500), 1, "
           "'{\"AddToWorkspace\":{\"workspace_id\":\"W1\",\"parent_folder_id\":\"root\"}}', 'active', 'c', 'u' FROM n");
}

// Runs one statement to its end. The result is not a plain row count: one is added when no column
// bytes were read, so a DELETE, which returns no rows, gives 0 + 1 = 1. A statement that cannot be
// prepared ends the benchmark.
std::size_t step_all(sqlite3* db, const char* sql, std::initializer_list<std::string> binds = {}) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    int i = 1;
    // SQLite numbers parameters from 1, so the order of `binds` must follow the question marks.
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    for (const auto& b : binds) sqlite3_bind_text(s, i++, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        ++rows;
        // Asking for the size of every column makes SQLite fetch the values, so reading the rows
        // is part of the measured cost and not just finding them.
        for (int c = 0; c < sqlite3_column_count(s); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
    }
    sqlite3_finalize(s);
    return rows + (bytes == 0);
}

// The staged paths of the unfinished jobs, each looked at once, as the two upload steps do.
void stat_unfinished(sqlite3* db) {
    const std::string sql = std::string("SELECT ") + db::kUploadJobColumns +
                            " FROM upload_jobs WHERE status_category <> 'completed' ORDER BY id ASC";
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        // Index 2 is the third name in kUploadJobColumns, used here as the path; reordering that
        // list means changing this number. The outcome of stat() is dropped since only its cost
        // counts, and the text pointer is used before the next step invalidates it.
        struct stat st {};
        (void)::stat(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), &st);
    }
    sqlite3_finalize(s);
}

// The run's statements, in its order.
void raw_run(sqlite3* db, db::WallTime now) {
    // With now at 12:00 the cutoff is 11:30, between the seeded stamps of 10:00 and 11:55.
    const auto stamp = db::micros_z(now), cutoff = db::micros_z(now - std::chrono::minutes(30));
    step_all(db,
             "UPDATE transfer_history SET status = 'failed', error_message = ?, updated_at = ? WHERE direction = "
             "'download' AND status = 'in_progress' AND progress_at IS NULL AND created_at < ?",
             {"Marked failed: no data received in 30 minutes", stamp, cutoff});
    // Rows with a null progress_at cannot match here, as NULL < ? is not true in SQL. That is why
    // the statement before handles them by created_at.
    step_all(db,
             "UPDATE transfer_history SET status = 'failed', error_message = ?, updated_at = ? WHERE direction = "
             "'download' AND status = 'in_progress' AND progress_at < ?",
             {"Marked failed: transfer stalled, no data received for 30 minutes", stamp, cutoff});
    // The transaction gives the three SELECTs of a pass one consistent snapshot. The seed holds no
    // mkdir jobs and no folders, so what is timed is the search itself.
    for (int pass = 0; pass < 2; ++pass) {
        step_all(db, "BEGIN");
        step_all(db, "SELECT node_id FROM mutation_jobs WHERE mutation_type = 'mkdir' AND status_category <> 'failed' AND "
                     "node_id LIKE 'temp_%'");
        step_all(db, "SELECT folder_id, workspace_id, parent, name FROM workspace_folders WHERE folder_id LIKE 'temp_%' "
                     "AND server_folder_id IS NULL");
        step_all(db, "SELECT folder_id, share_id, parent, name FROM share_folders WHERE folder_id LIKE 'temp_%' AND "
                     "server_folder_id IS NULL");
        step_all(db, "COMMIT");
    }
    // Again one snapshot for related reads: the 5,000 unfinished paths and the temporary ids of
    // both file tables.
    step_all(db, "BEGIN");
    step_all(db, "SELECT temp_file_path FROM upload_jobs WHERE status_category != 'completed'");
    step_all(db, "SELECT file_id FROM workspace_files WHERE file_id LIKE 'temp_%' AND server_file_id IS NULL");
    step_all(db, "SELECT file_id FROM share_files WHERE file_id LIKE 'temp_%' AND server_file_id IS NULL");
    step_all(db, "COMMIT");
    stat_unfinished(db);
    step_all(db, "SELECT value FROM settings WHERE key = 'initial_sync_complete'");
    step_all(db, "SELECT workspace_id FROM workspaces");
    step_all(db, "SELECT share_id FROM shares");
    // Each seeded upload is active, so this finds nothing and costs only the lookup.
    step_all(db, (std::string("SELECT ") + db::kUploadJobColumns + " FROM upload_jobs WHERE status_category = 'failed'").c_str());
    stat_unfinished(db);
    // 604,800 seconds are seven days. The failed half of the jobs, 10,000 rows, is a day older
    // than that and goes.
    step_all(db, "DELETE FROM mutation_jobs WHERE status_category = 'failed' AND updated_at < ?",
             {db::rfc3339(now - std::chrono::seconds(604'800))});
    step_all(db, "DELETE FROM node_tombstones WHERE deleted_at < ?", {db::micros_z(now - std::chrono::hours(1))});
    // Part of the timed work: the pages written above are moved from the log into the database
    // file and the log is cut to zero length.
    step_all(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// The table name goes in twice, as the target and to tie file_id in the subquery to the outer row.
// instr() gives a position from 1, or 0 when absent. A row without a match is tried against all
// 5,000 paths, so the 2,500 orphans alone cost 12.5 million searches.
void raw_purge_temp_files(sqlite3* db) {
    for (const char* table : {"workspace_files", "share_files"})
        step_all(db, fmt::format("DELETE FROM {} WHERE file_id LIKE 'temp_%' AND server_file_id IS NULL AND NOT EXISTS "
                                 "(SELECT 1 FROM upload_jobs u WHERE u.status_category <> 'completed' AND "
                                 "instr(u.temp_file_path, {}.file_id) > 0)",
                                 table, table)
                         .c_str());
}

// What a run leaves behind, for checking that both sides did the same work.
std::string fingerprint(db::DbConnection& conn) {
    // Counts joined by spaces, not the rows themselves. After raw_run this is "5000 25000 10000
    // 5000 0 ", and after raw_purge_temp_files "0 0 0 5000 2500 ".
    std::string out;
    for (const char* sql : {"SELECT COUNT(*) FROM transfer_history WHERE status = 'failed'", "SELECT COUNT(*) FROM node_tombstones",
                            "SELECT COUNT(*) FROM mutation_jobs", "SELECT COUNT(*) FROM upload_jobs",
                            "SELECT COUNT(*) FROM workspace_files"}) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(conn.handle(), sql, -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) out += std::to_string(sqlite3_column_int64(s, 0)) + " ";
        sqlite3_finalize(s);
    }
    return out;
}

// The times start at a huge value so that the first round of each side replaces them through
// std::min.
struct Best {
    double ours = 1e18, raw = 1e18;
    std::string left;
};

// Best of kRounds for each side, alternating, each round on a fresh copy of `seeded`.
template <class Ours, class Raw>
Best race(const fs::path& seeded, Ours ours, Raw raw) {
    Best best;
    std::string left[2];
    // Even rounds are ours and odd ones the reference, so a slow spell of the machine tends to hit
    // both sides.
    for (int round = 0; round < 2 * kRounds; ++round) {
        const fs::path file = seeded.parent_path() / "round.db";
        // A log left from the previous round belongs to another copy and must not sit beside the
        // new one. The previous Db is already closed, as it lives inside the loop body; on the
        // first round the files are missing, which fs::remove accepts.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
        fs::copy_file(seeded, file);
        // Opened before the clock starts, so setting up the pool and connection is not timed.
        Db d(file);
        const bool mine = round % 2 == 0;
        const auto start = Clock::now();
        if (mine) ours(*d.conn);
        else raw(d.conn->handle());
        double& slot = mine ? best.ours : best.raw;
        // The time is taken before the fingerprint below, whose counting queries stay out of it.
        slot = std::min(slot, ms_since(start));
        left[mine ? 0 : 1] = fingerprint(*d.conn);
    }
    // Compares the last round of each side. Times for unequal work would mean nothing, so a
    // difference stops the benchmark before results are printed.
    if (left[0] != left[1]) die("the two sides left different rows: " + left[0] + "/ " + left[1]);
    best.left = left[0];
    return best;
}

// The seeded file, closed so that it holds everything without its log.
fs::path seeded_file(const fs::path& folder, const char* name, const std::function<void(Db&)>& seed) {
    const fs::path file = folder / name;
    {
        Db d(file);
        seed(d);
        // race() copies the main file alone, so rows still in the log would be missing from each
        // round. The inner scope then closes the connection before the path is handed out.
        d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return file;
}

void bench_run(const fs::path& folder) {
    const fs::path stage = folder / "staged";
    fs::create_directories(stage);
    const auto clock = rt::Clock::system();
    // Only the database is copied per round; the staged files are shared by all of them. raw_run
    // is given the time of its own round, not of the seeding: a fresh tombstone starts five
    // minutes old, which leaves 55 minutes before the one-hour limit would change the counts.
    const auto seeded = seeded_file(folder, "run.db", [&](Db& d) { seed_run(d, stage, clock->wall_now()); });
    auto best = race(
        seeded, [&](db::DbConnection& c) { sync::run_housekeeping_steps(c, *clock); },
        [&](sqlite3* db) { raw_run(db, clock->wall_now()); });
    std::printf("housekeeping run over %d history rows, %d tombstones, %d mutation jobs, %d unfinished uploads "
                "(left: %s), best of %d:\n",
                kHistory, kTombstones, kMutationJobs, kUploads, best.left.c_str(), kRounds);
    std::printf("  %-52s %9.2f ms\n", "the same statements through the C API", best.raw);
    std::printf("  %-52s %9.2f ms\n", "run_housekeeping_steps", best.ours);
    // Above 1 means the run is slower than its bare statements: 30 ms against 20 ms prints 1.50.
    std::printf("  ratio run / bare statements: %.2f (aim: within 2)\n", best.ours / best.raw);
}

void bench_temp_files(const fs::path& folder) {
    // The seed needs neither clock nor stage folder, since its paths are plain text with no files
    // behind them.
    const auto seeded = seeded_file(folder, "temp.db", seed_temp_files);
    auto best = race(
        seeded, [](db::DbConnection& c) { mutations::purge_orphaned_temp_files(c); }, raw_purge_temp_files);
    std::printf("purge_orphaned_temp_files, %d temporary rows against %d staged paths (left: %s), best of %d:\n", kTempRows,
                kTempPaths, best.left.c_str(), kRounds);
    std::printf("  %-52s %9.2f ms\n", "one DELETE matching with instr()", best.raw);
    std::printf("  %-52s %9.2f ms\n", "purge_orphaned_temp_files", best.ours);
    std::printf("  ratio purge / SQL match: %.2f\n", best.ours / best.raw);
}

}  // namespace

int main() {
    quilta::log::detail::set_outputs({});
    const fs::path folder = bench::make_memory_temp_folder("quilta-bench-housekeeping");
    if (folder.empty()) die("no folder for the database files");
    std::printf("files in %s\n", folder.c_str());
    bench_run(folder);
    bench_temp_files(folder);
    std::printf("peak resident set of the run: %ld KiB\n", bench::peak_rss_kib());
    std::error_code ec;
    // With an error code the removal does not throw, so leftover files do not turn a finished
    // benchmark into a failure.
    fs::remove_all(folder, ec);
    return 0;
}
