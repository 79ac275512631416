// Writing and reading file rows through the pool, cached statements and row decoding, next to a
// raw sqlite3 C loop running the same statements on the same schema. The items_per_second of the
// two runs are the comparison: a ratio close to 1 means the wrapper costs nothing.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"

namespace {

constexpr int kRows = 100'000;
// Gives 200 transactions per pass. kRows must stay a multiple of it, because the inner loops run
// to start + kBatch without checking against kRows.
constexpr int kBatch = 500;
// Spreads the rows evenly, so each of the 1,000 selects returns 100 of them.
constexpr int kParents = 1'000;

// Four values are bound, in this order: file id, name, parent and size. Both benchmarks bind by
// position, so a change here must be made in both loops.
const char* kInsert =
    "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, "
    "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) "
    "VALUES (?, 'ws', 'r', ?, ?, 'v', 'c', 'm', ?, 'h', 'sha384', 'text/plain', 'text', 0, 0, 0)";
// Both read loops take these 27 columns by position, 0 to 26. Adding, dropping or moving one means
// changing the two loops in step.
const char* kSelect =
    "SELECT id, file_id, workspace_id, refreshed, name, parent, version, created, modified, size, hash, hash_algo, "
    "mimetype, mimecategory, restricted, dmca, locked, lock_info, metadata, node_type, zero_since, server_file_id, "
    "missing_since, change_seq, seen_in_listing, pending_hash, pending_size FROM workspace_files WHERE parent = ?";

std::filesystem::path fresh_dir(const char* tag) {
    auto dir = quilta::bench::make_temp_folder(std::string("quilta-bench-") + tag);
    if (dir.empty()) std::abort();  // nothing to measure without a folder
    return dir;
}

// Row 12,345 gets parent "p345". The read loops call it with 0 to 999, which yields each parent
// once.
std::string parent_of(int i) { return "p" + std::to_string(i % kParents); }

void BM_Wrapper(benchmark::State& state) {
    for (auto _ : state) {
        // Creating the folder and the schema stays out of the time. What is measured starts with
        // the first insert.
        state.PauseTiming();
        auto dir = fresh_dir("wrapper");
        auto pool = quilta::db::init_database(dir / "sync_v1.db");
        if (!pool) {
            state.SkipWithError(pool.error().message.c_str());
            return;
        }
        auto conn = pool->get();
        state.ResumeTiming();
        for (int start = 0; start < kRows; start += kBatch) {
            // The result of db_try becomes the result of the transaction, so a failed insert shows
            // up in r and marks the benchmark as skipped.
            auto r = quilta::db::run_immediate_transaction(*conn, [&](quilta::db::DbConnection& c) {
                return quilta::db::db_try([&] {
                    // Asked for once per batch, 200 times a pass, whereas the raw loop prepares
                    // its insert a single time. The cost of getting the statement is therefore
                    // part of the comparison.
                    auto s = c.prepare(kInsert);
                    for (int i = start; i < start + kBatch; ++i) {
                        s->bind(1, "f" + std::to_string(i));
                        s->bind(2, "name" + std::to_string(i));
                        s->bind(3, parent_of(i));
                        s->bind(4, static_cast<std::int64_t>(i));
                        s->exec();
                        s->reset();
                    }
                });
            });
            if (!r) state.SkipWithError(r.error().message.c_str());
        }
        std::int64_t sizes = 0;
        for (int p = 0; p < kParents; ++p) {
            auto s = conn->prepare(kSelect);
            s->bind(1, parent_of(p));
            while (s->executeStep()) {
                // The reader moves on one column with each call, so the calls below must follow
                // kSelect exactly: id, eight texts, size in column 9, four texts, three flags, and
                // so on up to pending_size in column 26.
                quilta::db::RowReader r(*s);
                r.i32();
                for (int c = 0; c < 8; ++c) benchmark::DoNotOptimize(r.text());
                // The sizes add up to 4,999,950,000, which does not fit in 32 bits.
                sizes += r.i64();
                for (int c = 0; c < 4; ++c) benchmark::DoNotOptimize(r.text());
                for (int c = 0; c < 3; ++c) benchmark::DoNotOptimize(r.boolean());
                for (int c = 0; c < 2; ++c) benchmark::DoNotOptimize(r.opt_text());
                benchmark::DoNotOptimize(r.text());
                for (int c = 0; c < 3; ++c) benchmark::DoNotOptimize(r.opt_text());
                benchmark::DoNotOptimize(r.i64());
                benchmark::DoNotOptimize(r.boolean());
                benchmark::DoNotOptimize(r.text());
                benchmark::DoNotOptimize(r.i64());
            }
        }
        benchmark::DoNotOptimize(sizes);
        state.PauseTiming();
        // The connection goes back first, then the pool is moved into a scope of its own and
        // destroyed there. Only then is the folder deleted, as the database must be closed by that
        // time.
        conn->release();
        { auto closing = std::move(*pool); }
        std::filesystem::remove_all(dir);
        // The benchmark loop stops the timer itself when it ends, so the timer has to be running
        // again here.
        state.ResumeTiming();
    }
    // Each row is written once and read once, so a pass counts 200,000 items.
    state.SetItemsProcessed(state.iterations() * kRows * 2);
}

// NULL becomes an empty string. The text is fetched before its length, because
// sqlite3_column_bytes then reports the size of that same UTF-8 form.
std::string column_text(sqlite3_stmt* s, int i) {
    auto p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

void BM_RawSqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_dir("raw");
        // The same schema and pragmas, made through the wrapper so both sides run on equal files.
        {
            auto pool = quilta::db::init_database(dir / "sync_v1.db");
            if (!pool) {
                state.SkipWithError(pool.error().message.c_str());
                return;
            }
        }
        sqlite3* db = nullptr;
        sqlite3_open_v2((dir / "sync_v1.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // These settings belong to a connection and are not stored in the file, so the ones made
        // through the wrapper do not carry over to this handle.
        sqlite3_exec(db, "PRAGMA busy_timeout = 10000; PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = OFF;",
                     nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, kInsert, -1, &ins, nullptr);
        for (int start = 0; start < kRows; start += kBatch) {
            // Takes the write lock at the start, and commits after 500 rows like the wrapper's
            // batches.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int i = start; i < start + kBatch; ++i) {
                auto id = "f" + std::to_string(i), name = "name" + std::to_string(i), parent = parent_of(i);
                sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ins, 3, parent.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(ins, 4, i);
                if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
                sqlite3_reset(ins);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_finalize(ins);
        sqlite3_stmt* sel = nullptr;
        sqlite3_prepare_v2(db, kSelect, -1, &sel, nullptr);
        std::int64_t sizes = 0;
        for (int p = 0; p < kParents; ++p) {
            auto parent = parent_of(p);
            sqlite3_bind_text(sel, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(sel) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_int(sel, 0));
                for (int c = 1; c <= 8; ++c) benchmark::DoNotOptimize(column_text(sel, c));
                sizes += sqlite3_column_int64(sel, 9);
                for (int c = 10; c <= 13; ++c) benchmark::DoNotOptimize(column_text(sel, c));
                for (int c = 14; c <= 16; ++c) benchmark::DoNotOptimize(sqlite3_column_int64(sel, c) != 0);
                // Columns 17 to 22 are read alike here, a NULL giving an empty string, while the
                // wrapper's loop reads five of them as optional texts.
                for (int c = 17; c <= 22; ++c) benchmark::DoNotOptimize(column_text(sel, c));
                benchmark::DoNotOptimize(sqlite3_column_int64(sel, 23));
                benchmark::DoNotOptimize(sqlite3_column_int64(sel, 24));
                benchmark::DoNotOptimize(column_text(sel, 25));
                benchmark::DoNotOptimize(sqlite3_column_int64(sel, 26));
            }
            // Ends the finished query so the next parent can be bound to the same statement.
            sqlite3_reset(sel);
        }
        sqlite3_finalize(sel);
        benchmark::DoNotOptimize(sizes);
        state.PauseTiming();
        // Both statements are finalized by now. sqlite3_close refuses to close a connection that
        // still has open ones.
        sqlite3_close(db);
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows * 2);
}

// Three passes each, fixed, so the two sides do the same amount of work however long one pass
// takes.
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Wrapper)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
