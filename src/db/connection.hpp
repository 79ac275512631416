// The per-user database's connection pool and the pooled connection callers hold for one query or
// one transaction. The pool is synchronous and thread-safe: runtime workers and placeholder
// callback threads both take connections from it, waiting on a condition variable when all are out.
//
// Lock order: PoolState::mutex is the only lock; it is never held while a connection opens,
// runs a statement or closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/error.hpp"

struct sqlite3;
namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace quilta::db {

// Every duration and limit of the pool, in one record that tests shrink.
struct PoolConfig {
    std::size_t max_size = 40;
    std::size_t min_idle = 2;
    std::chrono::milliseconds connection_timeout{30'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds maintenance_interval{30'000};
    // Pause between attempts when opening a connection fails.
    std::chrono::milliseconds retry_delay{250};
    bool test_on_checkout = true;  // "SELECT 1" before a connection is handed out
    std::uint32_t busy_timeout_ms = 10'000;
    // Monotonic time source for ages and idle times; tests inject a manual one.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The hook run on every freshly opened connection. A failing statement rejects the connection.
struct SqliteConnectionCustomizer {
    std::uint32_t busy_timeout_ms = 10'000;
    VoidResult on_acquire(SQLite::Database& db) const;  // `apply_busy_timeout` and the other pragmas
};

struct PoolState;
class DbConnection;

// A statement from a connection's cache; resets and clears its bindings when it goes out of scope,
// so no forgotten read keeps a snapshot of the write-ahead log pinned.
class CachedStatement {
public:
    explicit CachedStatement(SQLite::Statement& stmt) : stmt_(&stmt) {}
    CachedStatement(CachedStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();
    SQLite::Statement& operator*() const { return *stmt_; }
    SQLite::Statement* operator->() const { return stmt_; }

private:
    SQLite::Statement* stmt_;
};

// One open connection with its statement cache, owned by the pool while idle.
struct PooledConnection {
    std::unique_ptr<SQLite::Database> db;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;
    std::chrono::steady_clock::time_point created_at;
    std::chrono::steady_clock::time_point idle_since;
    std::uint64_t serial = 0;  // distinct per opened connection, for tests and logs

    PooledConnection();
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    ~PooledConnection();
};

// A connection lent by the pool; returned to it when destroyed. Move-only.
class DbConnection {
public:
    DbConnection(std::shared_ptr<PoolState> pool, PooledConnection conn);
    DbConnection(DbConnection&&) noexcept;
    DbConnection& operator=(DbConnection&&) noexcept;
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    ~DbConnection();

    SQLite::Database& db();
    sqlite3* handle();
    std::uint64_t serial() const { return conn_.serial; }

    // Runs SQL text (one or more statements); a failure carries the engine's message.
    VoidResult exec(std::string_view sql);
    // Prepared once per connection and reused; throws SQLite::Exception when the SQL is invalid.
    CachedStatement prepare(const std::string& sql);
    bool in_transaction();

    // Returns the connection to its pool now (as the destructor would).
    void release();

private:
    std::shared_ptr<PoolState> pool_;
    PooledConnection conn_;
};

struct PoolStatus {
    std::size_t connections = 0;  // open, idle or lent
    std::size_t idle = 0;
};

// A shared handle: copies refer to the same connections; a lent connection keeps them alive.
class DbPool {
public:
    // Opens connections to `path` and waits until `min_idle` are open, for at most the checkout
    // timeout. Fails with "timed out waiting for connection" and the last connection error.
    static Result<DbPool> build(const std::filesystem::path& path, PoolConfig config = {});

    // Waits up to the configured timeout for a free connection.
    Result<DbConnection> get() const;
    PoolStatus status() const;
    // One pass of the background maintenance (close expired idle connections, top up the minimum).
    void run_maintenance() const;

private:
    struct Shared;
    explicit DbPool(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace quilta::db
