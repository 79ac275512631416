// The file history's two hot paths next to plain SQLite C loops doing the same work on the same
// schema: recording 100,000 entries in one transaction, and the "recent" organisation activity
// over 100,000 entries of 10,000 live files answered as JSON. Compare the items_per_second of each
// pair: Record / RawInsert (aim: at most 1.5x slower), OrgActivity / RawActivity (aim: 4x).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "bench/support/bench_database.hpp"
#include "commands/org_sync_activity.hpp"
#include "db/database.hpp"
#include "db/helpers/db_time.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "ipc/wire.hpp"
#include "state/app_state.hpp"

namespace {

using namespace quilta;
using namespace std::chrono_literals;

constexpr int kEntries = 100'000;
// Each node gets ten entries, one from each block of 10,000 consecutive values of i.
constexpr int kNodes = 10'000;
constexpr int kWorkspaces = 10;

// Entry i: node i % kNodes, one of the kinds the recorders write most.
history::HistoryTarget target_of(int i) {
    // For i = 12,345 the node is 2,345: local id "f2345", server id "srv2345", workspace "w5" and
    // a path in "folder 17". The same node always gets the same target, whichever entry asks.
    const int node = i % kNodes;
    return {"f" + std::to_string(node), "srv" + std::to_string(node), "w" + std::to_string(node % kWorkspaces), std::nullopt,
            "/home/user/Quilta/Acme/Docs/folder " + std::to_string(node % 97) + "/file " + std::to_string(node) + ".txt", false};
}

history::ChangeData change_of(int i) {
    const auto name = "file " + std::to_string(i % kNodes) + ".txt";
    // The kind depends on the block, not on the node: 12,345 / 10,000 is 1, a rename. Over a
    // file's ten entries this gives one creation, four renames, two moves, one rename with move,
    // one completed upload and, as the last, one deletion.
    switch (i / kNodes) {
        case 0: return history::CreatedData{history::CreatedReason::RemoteAdd, name, "p1", "abcdef0123456789", std::nullopt, "2027-01-01T00:00:00Z"};
        case 1: case 4: case 6: case 8: return history::RenamedData{"old " + name, name};
        case 2: case 5: return history::MovedData{"p1", "p2", "/a/" + name, "/b/" + name};
        case 3: return history::RenamedAndMovedData{"x " + name, name, "p2", "p1", std::nullopt, std::nullopt};
        case 7: return history::UploadCompletedData{"srv", "abcdef0123456789", 12345, 7};
        default: return history::DeletedData{name, "p1", "abcdef0123456789"};
    }
}

using Database = bench::BenchDatabase;

// Times the recorder alone, including the encoding of the change data, over entries prepared
// beforehand.
void BM_Record(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Database database("record");
        auto conn = database.pool->get();
        std::vector<history::HistoryTarget> targets;
        std::vector<history::ChangeData> changes;
        // Built while the timer is paused, so making the strings is not counted as recording.
        for (int i = 0; i < kEntries; ++i) {
            targets.push_back(target_of(i));
            changes.push_back(change_of(i));
        }
        state.ResumeTiming();
        auto done = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) -> VoidResult {
            // No time is passed here, unlike in ActivityWorld, where each entry gets its own
            // moment in the past.
            for (int i = 0; i < kEntries; ++i) history::record_file_history(c, targets[i], history::Origin::Remote, changes[i]);
            return {};
        });
        if (!done) state.SkipWithError(done.error().message.c_str());
        state.PauseTiming();
        conn->release();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// The same rows, their texts made beforehand, bound and stepped through the C API.
void BM_RawInsert(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Database database("raw-insert");
        // The pool has done its part by creating the schema. It is closed so that the raw handle
        // below is the one connection to the file, while the folder stays in place.
        database.pool.reset();
        // One row ready to bind. The change is already turned into its type number and text, so
        // the timed loop holds nothing but SQLite's own work, and the gap to BM_Record includes
        // the encoding.
        struct Row {
            history::HistoryTarget target;
            int type;
            std::string data;
        };
        std::vector<Row> rows;
        for (int i = 0; i < kEntries; ++i) {
            const auto change = change_of(i);
            rows.push_back({target_of(i), static_cast<int>(history::change_type_of(change)), history::write_change_data(change)});
        }
        // One time shared by all the rows, formatted once outside the timed part.
        const auto created = db::micros_z(db::wall_now());
        sqlite3* handle = nullptr;
        sqlite3_open_v2((database.dir / "sync_v1.db").c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
        // The same connection settings as in the file row benchmark. They have to be set on each
        // new handle, since SQLite does not keep them in the file.
        sqlite3_exec(handle, "PRAGMA busy_timeout = 10000; PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = OFF;",
                     nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(handle,
                           "INSERT INTO file_history (node_kind, local_id, server_id, workspace_id, change_type, origin, "
                           "change_data, current_path, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &ins, nullptr);
        // One transaction around all 100,000 rows, as in BM_Record, so both sides pay for a single
        // commit.
        sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& r : rows) {
            sqlite3_bind_text(ins, 1, "file", -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 2, r.target.local_id.c_str(), -1, SQLITE_TRANSIENT);
            // Dereferenced without a check, as are the workspace and the path below. That holds
            // because target_of fills these three for every entry.
            sqlite3_bind_text(ins, 3, r.target.server_id->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 4, r.target.workspace_id->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 5, r.type);
            sqlite3_bind_int(ins, 6, 2);
            sqlite3_bind_text(ins, 7, r.data.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 8, r.target.current_path->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 9, created.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(handle));
            sqlite3_reset(ins);
        }
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
        // Must come before the close, which fails while a statement is still open.
        sqlite3_finalize(ins);
        state.PauseTiming();
        sqlite3_close(handle);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// One organisation with ten workspaces, 10,000 live files and their 100,000 entries, all inside
// the last 7 days.
struct ActivityWorld {
    // Declared before app, so it is destroyed after it: the state goes first, then the database it
    // was given.
    Database database{"activity"};
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
    ActivityWorld() {
        auto conn = database.pool->get();
        if (!conn) std::abort();
        auto filled = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) -> VoidResult {
            // Comes first because the file rows and entries below name the workspaces w0 to w9. If
            // it fails, the error leaves the transaction and the constructor aborts.
            if (auto ok = bench::insert_org_with_workspaces(c, kWorkspaces); !ok) return ok;
            auto file = c.prepare(bench::kInsertWorkspaceFile);
            for (int n = 0; n < kNodes; ++n) {
                const auto ws = "w" + std::to_string(n % kWorkspaces);
                file->bind(1, "f" + std::to_string(n));
                file->bind(2, ws);
                file->bind(3, "file " + std::to_string(n) + ".txt");
                // The workspace's id is bound a second time here, as parameter 4, next to its use
                // as parameter 2.
                file->bind(4, ws);
                file->exec();
                file->reset();
            }
            const auto now = db::wall_now();
            // Entry i lies kEntries - i seconds back: the first about 27.8 hours, the last one
            // second. Times rise with i, so the newest 10,000 entries are the deletions, although
            // the file rows themselves stay in place.
            for (int i = 0; i < kEntries; ++i)
                history::record_file_history(c, target_of(i), history::Origin::Remote, change_of(i), now - std::chrono::seconds(kEntries - i));
            return {};
        });
        if (!filled) std::abort();
        conn->release();
        app->set_db_pool(*database.pool);
        // The session's time lies one hour after the fill, well beyond the length of the
        // benchmark.
        app->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"t", db::wall_now() + 1h, "u", "e", "r"});
    }
};

// Builds its world before the loop, so the fill is not timed. Each iteration then covers the whole
// way from the command to the finished JSON text.
void BM_OrgActivity(benchmark::State& state) {
    ActivityWorld world;
    std::size_t bytes = 0, entries = 0;
    for (auto _ : state) {
        // The limit equals the number of entries recorded, so it cannot cut the answer short.
        auto answer = commands::get_org_sync_activity(*world.app, "o1", "recent", kEntries);
        if (!answer) {
            state.SkipWithError(answer.error().message.c_str());
            return;
        }
        entries = answer->entries.size();
        bytes = ipc::encode(*answer).dump().size();
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["bytes"] = static_cast<double>(bytes);
    // Counts the 100,000 entries stored, not those returned, and BM_RawActivity does the same. The
    // "entries" counter tells how many were really answered, and the two sides should be compared
    // on it too.
    state.SetItemsProcessed(state.iterations() * kEntries);
}

std::string column_text(sqlite3_stmt* s, int i) {
    auto p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// The view's SELECT over the same file, stepped through the C API, each row written as JSON.
void BM_RawActivity(benchmark::State& state) {
    ActivityWorld world;
    const auto path = world.database.dir / "sync_v1.db";
    sqlite3* handle = nullptr;
    sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    std::size_t bytes = 0, entries = 0;
    for (auto _ : state) {
        sqlite3_stmt* sel = nullptr;
        // Sixteen placeholders: the cutoff is 1, the workspaces are 2 to 11 and the change types
        // 12 to 16. The ten for workspaces are written out by hand, so changing kWorkspaces means
        // changing this text.
        sqlite3_prepare_v2(handle,
                           "SELECT id, node_kind, local_id, server_id, workspace_id, share_id, change_type, origin, change_data, "
                           "current_path, created FROM file_history WHERE created >= ? AND (workspace_id IN (?, ?, ?, ?, ?, ?, "
                           "?, ?, ?, ?) OR 1=0) AND change_type IN (?, ?, ?, ?, ?) ORDER BY created DESC",
                           -1, &sel, nullptr);
        // 604,800 seconds are 7 days. The oldest entry is little more than a day old, so the
        // cutoff drops none of them, and what narrows the result is the change type.
        const auto cutoff = db::micros_z(db::wall_now() - std::chrono::seconds(604'800));
        sqlite3_bind_text(sel, 1, cutoff.c_str(), -1, SQLITE_TRANSIENT);
        // Workspace 0 goes to placeholder 2 and workspace 9 to 11. SQLite must copy the text, as
        // the temporary string is gone once the call ends.
        for (int w = 0; w < kWorkspaces; ++w) sqlite3_bind_text(sel, 2 + w, ("w" + std::to_string(w)).c_str(), -1, SQLITE_TRANSIENT);
        // Starts at placeholder 12 for t = 1 and ends at 16 for t = 5.
        for (int t = 1; t <= 5; ++t) sqlite3_bind_int(sel, 11 + t, t);
        // The ordered kind keeps the keys in the order they are added, so each row is written in
        // the order of the columns.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // Must match the SELECT's eleven columns in order, as the names are looked up by column
        // number.
        static const char* names[] = {"id", "node_kind", "local_id", "server_id", "workspace_id", "share_id",
                                      "change_type", "origin", "change_data", "current_path", "created"};
        while (sqlite3_step(sel) == SQLITE_ROW) {
            nlohmann::ordered_json row = nlohmann::ordered_json::object();
            for (int c = 0; c < 11; ++c) {
                const auto type = sqlite3_column_type(sel, c);
                // A NULL stays null in the JSON and integers stay numbers. Anything else is
                // written as text, so change_data comes out as a string rather than as nested
                // JSON.
                if (type == SQLITE_NULL) row[names[c]] = nullptr;
                else if (type == SQLITE_INTEGER) row[names[c]] = sqlite3_column_int64(sel, c);
                else row[names[c]] = column_text(sel, c);
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(sel);
        entries = out.size();
        // Writing out the text is part of the timed work, as it is in BM_OrgActivity.
        bytes = out.dump().size();
    }
    sqlite3_close(handle);
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Record)->Unit(benchmark::kMillisecond)->Iterations(3);
// This and BM_OrgActivity each fill a world of their own, with the same entries but times counted
// from their own start.
BENCHMARK(BM_RawActivity)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrgActivity)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
