// Connection pool: opens connections on demand up to the maximum, keeps an idle minimum, closes
// connections that idled or lived too long, validates before lending and never lends a connection
// that still has a transaction open.
#include "db/connection.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "base/log.hpp"

namespace quilta::db {
namespace {
const log::Logger logger("quilta_desktop_lib::db");
using Clock = std::chrono::steady_clock;

// The busy handler: asked again after each step until the timeout (in ms, the handler's
// argument) has passed since the first attempt; then the statement fails with "database is
// locked". A statement runs on one thread from its first attempt to its last.
int wait_for_lock(void* timeout_ms, int attempts) {
    thread_local Clock::time_point started;
    const auto now = Clock::now();
    if (attempts == 0) started = now;
    const std::chrono::milliseconds timeout(reinterpret_cast<std::uintptr_t>(timeout_ms));
    if (now - started >= timeout) return 0;
    // 40 steps of 25 us, 40 of 100 us, 100 of a millisecond; a wait that long is behind a long
    // transaction, and polls every 5 ms from then on.
    const int step_us = attempts < 40 ? 25 : attempts < 80 ? 100 : attempts < 180 ? 1000 : 5000;
    std::this_thread::sleep_for(std::chrono::microseconds(step_us));
    return 1;
}
}  // namespace

VoidResult SqliteConnectionCustomizer::on_acquire(SQLite::Database& db) const {
    // The engine's build on this system enforces no foreign keys by default; the chunk rows must
    // cascade with their job, so every connection turns them on.
    const std::string pragmas[] = {
        "PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms) + ";",
        "PRAGMA foreign_keys = ON;",
        "PRAGMA recursive_triggers = OFF;",
    };
    for (const auto& sql : pragmas) {
        if (db.tryExec(sql) != SQLITE_OK) return fail(db.getErrorMsg());
    }
    // The engine's own wait for a lock sleeps at least a millisecond at a time, while a writer
    // here holds it for tens of microseconds: waiting writers slept far longer than the lock was
    // held. The same bound, in finer steps.
    sqlite3_busy_handler(db.getHandle(), &wait_for_lock, reinterpret_cast<void*>(static_cast<std::uintptr_t>(busy_timeout_ms)));
    return {};
}

CachedStatement::~CachedStatement() {
    if (!stmt_) return;
    stmt_->tryReset();
    try {
        stmt_->clearBindings();
    } catch (...) {
    }
}

PooledConnection::PooledConnection() = default;
PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this == &other) return *this;
    statements.clear();  // finalize before the handle this one replaces closes
    db = std::move(other.db);
    statements = std::move(other.statements);
    created_at = other.created_at;
    idle_since = other.idle_since;
    serial = other.serial;
    return *this;
}
PooledConnection::~PooledConnection() {
    statements.clear();  // finalize before the handle closes
}

struct PoolState {
    std::filesystem::path path;
    PoolConfig config;
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::deque<PooledConnection> idle;  // guarded by mutex; most recently returned at the back
    std::size_t total = 0;              // guarded by mutex; open + being opened
    std::uint64_t next_serial = 1;      // guarded by mutex
    std::string last_error;             // guarded by mutex

    Result<PooledConnection> open_connection() {
        try {
            PooledConnection conn;
            conn.db = std::make_unique<SQLite::Database>(path.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            SqliteConnectionCustomizer hook{config.busy_timeout_ms};
            if (auto ok = hook.on_acquire(*conn.db); !ok) return tl::unexpected(ok.error());
            conn.created_at = conn.idle_since = config.now();
            std::lock_guard lock(mutex);
            conn.serial = next_serial++;
            return conn;
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }

    // Opens one connection for a slot already counted in `total`; gives the slot back on failure.
    Result<PooledConnection> open_reserved() {
        auto conn = open_connection();
        if (!conn) {
            logger.error("Failed to open database connection", {{"error", conn.error().message}});
            std::lock_guard lock(mutex);
            --total;
            last_error = conn.error().message;
            freed.notify_all();
        }
        return conn;
    }

    bool expired(const PooledConnection& c, Clock::time_point now) const {
        return now - c.created_at >= config.max_lifetime;
    }

    void discard(PooledConnection conn) {
        conn = PooledConnection{};  // closes outside the lock
        std::lock_guard lock(mutex);
        --total;
        freed.notify_all();
    }

    void give_back(PooledConnection conn) {
        sqlite3* h = conn.db ? conn.db->getHandle() : nullptr;
        // A holder that left a transaction open must not hand it to the next one.
        if (h && !sqlite3_get_autocommit(h)) {
            if (sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK || !sqlite3_get_autocommit(h)) {
                discard(std::move(conn));
                return;
            }
        }
        auto now = config.now();
        if (!h || expired(conn, now)) {
            discard(std::move(conn));
            return;
        }
        conn.idle_since = now;
        std::lock_guard lock(mutex);
        idle.push_back(std::move(conn));
        freed.notify_one();
    }

    // Prepared once per connection: compiled at every check-out it cost more than most of the
    // statements it guards. It still fails on a connection where nothing may run any more: a
    // statement the engine has expired is compiled again when stepped.
    bool validate(PooledConnection& conn) {
        if (!config.test_on_checkout) return true;
        auto& stmt = conn.statements["SELECT 1"];
        try {
            if (!stmt) stmt = std::make_unique<SQLite::Statement>(*conn.db, "SELECT 1");
        } catch (const std::exception&) {
            return false;
        }
        const bool ok = stmt->tryExecuteStep() == SQLITE_ROW;
        stmt->tryReset();
        return ok;
    }

    Result<PooledConnection> checkout() {
        const auto deadline = Clock::now() + config.connection_timeout;
        std::unique_lock lock(mutex);
        for (;;) {
            if (!idle.empty()) {
                PooledConnection conn = std::move(idle.back());
                idle.pop_back();
                lock.unlock();
                if (!expired(conn, config.now()) && validate(conn)) return conn;
                discard(std::move(conn));
                lock.lock();
                continue;
            }
            if (total < config.max_size) {
                ++total;
                lock.unlock();
                if (auto conn = open_reserved()) return conn;
                lock.lock();
                // Wait before the next attempt, unless a connection comes back meanwhile.
                auto retry_at = std::min(deadline, Clock::now() + config.retry_delay);
                freed.wait_until(lock, retry_at, [&] { return !idle.empty(); });
                if (Clock::now() >= deadline) return timeout_error();
                continue;
            }
            if (!freed.wait_until(lock, deadline, [&] { return !idle.empty() || total < config.max_size; }))
                return timeout_error();
        }
    }

    // Caller holds the lock.
    tl::unexpected<Error> timeout_error() const {
        std::string text = "timed out waiting for connection";
        if (!last_error.empty()) text += ": " + last_error;
        return fail(text);
    }

    void maintain() {
        const auto now = config.now();
        std::deque<PooledConnection> closing;
        {
            std::lock_guard lock(mutex);
            for (auto it = idle.begin(); it != idle.end();) {
                if (now - it->idle_since >= config.idle_timeout || expired(*it, now)) {
                    closing.push_back(std::move(*it));
                    it = idle.erase(it);
                    --total;
                } else {
                    ++it;
                }
            }
        }
        closing.clear();
        top_up();
    }

    void top_up() {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (idle.size() >= config.min_idle || total >= config.max_size) return;
                ++total;
            }
            auto conn = open_reserved();
            if (!conn) return;
            give_back(std::move(*conn));
        }
    }
};

// The pool handle's shared part: owns the maintenance thread, which stops with the last handle.
struct DbPool::Shared {
    std::shared_ptr<PoolState> state;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::thread maintenance;

    ~Shared() {
        {
            std::lock_guard lock(stop_mutex);
            stopping = true;
        }
        stop_cv.notify_all();
        if (maintenance.joinable()) maintenance.join();
    }

    void run() {
        std::unique_lock lock(stop_mutex);
        while (!stop_cv.wait_for(lock, state->config.maintenance_interval, [&] { return stopping; })) {
            lock.unlock();
            state->maintain();
            lock.lock();
        }
    }
};

DbPool::DbPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<DbPool> DbPool::build(const std::filesystem::path& path, PoolConfig config) {
    auto state = std::make_shared<PoolState>();
    state->path = path;
    state->config = std::move(config);
    const auto deadline = Clock::now() + state->config.connection_timeout;
    for (;;) {
        state->top_up();
        {
            std::lock_guard lock(state->mutex);
            if (state->idle.size() >= std::min(state->config.min_idle, state->config.max_size)) break;
        }
        if (Clock::now() >= deadline) {
            std::lock_guard lock(state->mutex);
            return state->timeout_error();
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(state->config.retry_delay, deadline - Clock::now()));
    }
    auto shared = std::make_shared<Shared>();
    shared->state = state;
    shared->maintenance = std::thread([raw = shared.get()] { raw->run(); });
    return DbPool(std::move(shared));
}

Result<DbConnection> DbPool::get() const {
    auto conn = shared_->state->checkout();
    if (!conn) return tl::unexpected(conn.error());
    return DbConnection(shared_->state, std::move(*conn));
}

PoolStatus DbPool::status() const {
    std::lock_guard lock(shared_->state->mutex);
    return {shared_->state->total, shared_->state->idle.size()};
}

void DbPool::run_maintenance() const { shared_->state->maintain(); }

DbConnection::DbConnection(std::shared_ptr<PoolState> pool, PooledConnection conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}
DbConnection::DbConnection(DbConnection&& other) noexcept = default;
DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}
DbConnection::~DbConnection() { release(); }

void DbConnection::release() {
    if (!pool_) return;
    auto pool = std::move(pool_);
    pool_.reset();
    pool->give_back(std::move(conn_));
}

SQLite::Database& DbConnection::db() { return *conn_.db; }
sqlite3* DbConnection::handle() { return conn_.db->getHandle(); }

VoidResult DbConnection::exec(std::string_view sql) {
    std::string text(sql);
    if (conn_.db->tryExec(text) != SQLITE_OK) return fail(conn_.db->getErrorMsg());
    return {};
}

CachedStatement DbConnection::prepare(const std::string& sql) {
    auto& slot = conn_.statements[sql];
    if (!slot) slot = std::make_unique<SQLite::Statement>(*conn_.db, sql);
    return CachedStatement(*slot);
}

bool DbConnection::in_transaction() { return !sqlite3_get_autocommit(handle()); }

}  // namespace quilta::db
