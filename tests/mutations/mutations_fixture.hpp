// A migrated database file per test, an AppState holding its pool, helpers that seed and read
// mutation_jobs, and a hook that fails the N-th statement a connection starts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/log.hpp"
#include "db/helpers/db_time.hpp"
#include "mutations/state.hpp"
#include "state/app_state.hpp"
#include "tests/support/db_rows.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::mutations::testing {

using namespace std::chrono_literals;

inline const WallTime t0 = WallTime(std::chrono::seconds(1'775'470'530));  // 2026-04-06T10:15:30Z

// Counts the statements a connection starts (trigger bodies aside) and interrupts the one with
// the armed index, as the engine does to a statement it must abandon. An interrupted write
// inside a transaction rolls that transaction back, as a full disk would.
class StatementFaults {
public:
    explicit StatementFaults(sqlite3* db) : db_(db) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementFaults::trace, this);
        sqlite3_progress_handler(db_, 1, &StatementFaults::progress, this);
    }
    ~StatementFaults() {
        sqlite3_trace_v2(db_, 0, nullptr, nullptr);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
    StatementFaults(const StatementFaults&) = delete;
    StatementFaults& operator=(const StatementFaults&) = delete;

    // Counting starts again at 0; -1 fails nothing.
    void fail_at(int index) {
        started_ = 0;
        fail_index_ = index;
        armed_ = fired_ = false;
    }
    // Runs `action` just before the statement with this index starts (after counting resets).
    void before(int index, std::function<void()> action) {
        started_ = 0;
        actions_[index] = std::move(action);
    }
    bool fired() const { return fired_; }
    int started() const { return started_; }
    const std::vector<std::string>& statements() const { return sql_; }

private:
    static int trace(unsigned, void* ctx, void*, void* x) {
        auto* self = static_cast<StatementFaults*>(ctx);
        const std::string sql = x ? static_cast<const char*>(x) : "";
        if (sql.rfind("--", 0) == 0) return 0;
        const int index = self->started_++;
        self->sql_.push_back(sql);
        if (auto it = self->actions_.find(index); it != self->actions_.end()) {
            auto action = std::move(it->second);
            self->actions_.erase(it);
            action();
        }
        if (index == self->fail_index_) self->armed_ = true;
        return 0;
    }
    static int progress(void* ctx) {
        auto* self = static_cast<StatementFaults*>(ctx);
        if (!self->armed_) return 0;
        self->armed_ = false;
        self->fired_ = true;
        return 1;
    }

    sqlite3* db_;
    int started_ = 0;
    int fail_index_ = -1;
    bool armed_ = false;
    bool fired_ = false;
    std::map<int, std::function<void()>> actions_;
    std::vector<std::string> sql_;
};

// A database migrated once per test binary; each test starts from a copy of its file.
inline const std::filesystem::path& migrated_template() {
    static db::testing::TempDir dir;
    static const std::filesystem::path path = [] {
        auto file = dir.path / "sync_v1.db";
        auto pool = db::init_database(file, db::testing::fast_config());
        if (!pool) throw std::runtime_error(pool.error().message);
        return file;
    }();
    return path;
}

// A pending workspace job of the given id, as another user's database may hold under an id this
// one's also has.
inline void insert_pending_job_with_id(db::DbConnection& conn, std::int32_t id, const std::string& type,
                                       const std::string& node_type, const std::string& node, const std::string& payload) {
    SQLite::Statement q(conn.db(),
                        "INSERT INTO mutation_jobs (id, mutation_type, container_type, container_id, node_type, node_id, "
                        "payload_json, state_json, status_category, created_at, updated_at) "
                        "VALUES (?, ?, 'workspace', 'W1', ?, ?, ?, '\"Pending\"', 'active', 'c', 'u')");
    q.bind(1, id);
    int i = 2;
    for (const auto* v : {&type, &node_type, &node, &payload}) q.bind(i++, *v);
    q.exec();
}

class MutationsTest : public db::testing::DbTest {
protected:
    void SetUp() override {
        std::filesystem::copy_file(migrated_template(), dir.path / "sync_v1.db");
        DbTest::SetUp();
        app.state = std::make_shared<state::AppState>();
        app.state->set_db_pool(pool());
    }
    void TearDown() override {
        app.state.reset();
        DbTest::TearDown();
    }

    std::int32_t add_job(const std::string& type, const std::string& node, const std::string& payload,
                         const std::string& state = "\"Pending\"", const std::string& category = "active",
                         const std::string& container_id = "W1", const std::string& container_type = "workspace",
                         const std::string& node_type = "folder") {
        SQLite::Statement q(conn().db(),
                            "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, "
                            "node_id, payload_json, state_json, status_category, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'c', 'u')");
        int i = 1;
        for (const auto* v : {&type, &container_type, &container_id, &node_type, &node, &payload, &state, &category})
            q.bind(i++, *v);
        q.exec();
        return static_cast<std::int32_t>(conn().db().getLastInsertRowid());
    }

    // One line per row of a query's result, columns joined by '|', NULL as "<null>".
    std::vector<std::string> dump(const std::string& sql) { return dump_of(conn(), sql); }
    static std::vector<std::string> dump_of(db::DbConnection& connection, const std::string& sql) {
        return quilta::testing::rows_of(connection.db(), sql);
    }
    std::vector<std::string> jobs() {
        return dump("SELECT id, mutation_type, node_id, payload_json, state_json, status_category, "
                    "confirm_missing_since FROM mutation_jobs ORDER BY id");
    }

    MutationApp app;
};

// The JSON lines a capture holds whose message is `message`.
inline std::vector<std::string> lines_with(const log::Capture& capture, const std::string& message) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
        if (line.find("\"message\":\"" + message + "\"") != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace quilta::mutations::testing
