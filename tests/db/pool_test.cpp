// The pool with shrunken durations and a manual monotonic clock: waiting and timing out, idle
// reaping, discarding broken connections, per-connection pragmas and serialised writers.
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <sqlite3.h>

#include "db/transaction.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::db::testing {
namespace {

// Exercises the pool on a temporary database file. Several tests hold more than one connection at
// once, since a released one could be handed out again and no other would be seen, and they tell
// connections apart by serial(). Limits on idling and age are reached by moving ManualTime's
// counter instead of sleeping; its function goes into the config before the pool is built and
// shares the counter with the test, so the pool sees a later advance().
struct ManualTime {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    // The lambda owns a share of the counter, so the clock stays valid for as long as a config or
    // pool keeps the function.
    std::function<std::chrono::steady_clock::time_point()> fn() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

// Nothing may run on the connection any more, not even a statement it compiled before.
void break_connection(sqlite3* handle) {
    // SQLite asks the authorizer while compiling, and setting one makes compiled statements
    // compile again at their next step.
    sqlite3_set_authorizer(handle, [](void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }, nullptr);
}

class PoolTest : public ::testing::Test {
protected:
    Result<DbPool> build(PoolConfig c) { return DbPool::build(dir.path / "p.db", std::move(c)); }
    // Outlives the pools that test bodies build in it, as a fixture's members go after the body's
    // locals.
    TempDir dir;
};

TEST_F(PoolTest, CheckoutBeyondTheMaximumWaitsThenTimesOut) {
    auto c = fast_config();
    c.max_size = 3;
    c.connection_timeout = std::chrono::milliseconds(50);
    auto pool = build(c);
    ASSERT_TRUE(pool) << pool.error().message;
    std::vector<DbConnection> held;
    // Moving the connection out of the result keeps it checked out; left in the temporary it would
    // return to the pool at once.
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*pool->get()));
    auto extra = pool->get();
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().message, "timed out waiting for connection");

}

TEST_F(PoolTest, WaiterIsServedWhenAHolderReleases) {
    auto c = fast_config();
    c.max_size = 2;
    c.connection_timeout = std::chrono::milliseconds(10'000);
    auto pool = build(c);
    ASSERT_TRUE(pool);
    auto a = pool->get();
    auto b = pool->get();
    // Both connections are out, so this third checkout has to wait for the release below. If the
    // release happens to come first, it succeeds at once.
    auto waiting = std::async(std::launch::async, [&] { return pool->get().has_value(); });
    b->release();
    EXPECT_TRUE(waiting.get());
    // Still two: the waiter got the released connection and not a new one.
    EXPECT_EQ(pool->status().connections, 2u);
}

TEST_F(PoolTest, MaintenanceClosesIdleAndOldConnectionsAndKeepsTheMinimum) {
    ManualTime time;
    auto c = fast_config();
    c.now = time.fn();
    auto pool = build(c);
    ASSERT_TRUE(pool);
    {
        std::vector<DbConnection> held;
        for (int i = 0; i < 5; ++i) held.push_back(std::move(*pool->get()));
    }
    EXPECT_EQ(pool->status().idle, 5u);
    pool->run_maintenance();
    EXPECT_EQ(pool->status().idle, 5u) << "nothing has idled long enough yet";

    // Moves exactly to the limit, which already counts as idle too long. Three of the five are
    // closed and the minimum of two stays.
    time.advance(c.idle_timeout);
    pool->run_maintenance();
    EXPECT_EQ(pool->status().connections, 2u);
    EXPECT_EQ(pool->status().idle, 2u);

    // Connections older than the lifetime go too, even when used just now, and are replaced.
    std::uint64_t newest = 0;
    {
        auto x = pool->get();
        auto y = pool->get();
        newest = std::max(x->serial(), y->serial());
    }
    time.advance(c.max_lifetime);
    // Serials grow as connections are opened, so one above newest was opened after the clock
    // moved.
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    EXPECT_GT(conn->serial(), newest);
}

TEST_F(PoolTest, ConnectionFailingValidationIsDiscarded) {
    auto pool = build(fast_config());
    ASSERT_TRUE(pool);
    std::uint64_t broken = 0;
    {
        auto a = pool->get();
        auto b = pool->get();
        broken = b->serial();
        // "SELECT 1" fails on the next checkout.
        break_connection(b->handle());
    }
    // Held at once, so that the broken one, idle behind the other, is reached.
    std::vector<DbConnection> held;
    for (int i = 0; i < 3; ++i) {
        auto c = pool->get();
        ASSERT_TRUE(c);
        EXPECT_NE(c->serial(), broken);
        held.push_back(std::move(*c));
    }
    // The working one and two new ones; had the broken one stayed in the count, it would be 4.
    EXPECT_EQ(pool->status().connections, 3u);
}

// A connection closed while it still caches prepared statements cannot close and stops the
// program; checkout discards old and broken ones, so each must finalize its statements first.
TEST_F(PoolTest, DiscardingAConnectionWithCachedStatementsClosesIt) {
    for (const bool broken : {false, true}) {
        ManualTime time;
        auto c = fast_config();
        c.now = time.fn();
        auto pool = build(c);
        ASSERT_TRUE(pool);
        std::uint64_t first = 0;
        {
            auto conn = pool->get();
            ASSERT_TRUE(conn);
            first = conn->serial();
            auto stmt = conn->prepare("SELECT 1");
            // Stepping leaves the statement on its row and not run to its end, a harder case for
            // closing than one merely prepared.
            ASSERT_TRUE(stmt->executeStep());
            if (broken) break_connection(conn->handle());
        }
        if (!broken) time.advance(c.max_lifetime);
        auto next = pool->get();
        ASSERT_TRUE(next) << broken;
        EXPECT_NE(next->serial(), first) << broken;
        EXPECT_EQ(pool->status().connections, 1u) << broken;
    }
}

TEST_F(PoolTest, EveryConnectionCarriesThePragmas) {
    auto pool = build(fast_config());
    ASSERT_TRUE(pool);
    std::vector<DbConnection> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*pool->get()));
    for (auto& conn : held) {
        auto one = [&](const char* sql) {
            SQLite::Statement q(conn.db(), sql);
            q.executeStep();
            return q.getColumn(0).getInt64();
        };
        EXPECT_EQ(one("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(one("PRAGMA recursive_triggers"), 0);
    }
}

// Every connection waits for another's write lock up to the busy timeout: one released within it
// lets the write through, one held past it fails the write as locked, and not before.
TEST_F(PoolTest, AWriterWaitsForAnothersLockUpToTheBusyTimeout) {
    auto c = fast_config();
    c.busy_timeout_ms = 1000;
    auto pool = build(c);
    ASSERT_TRUE(pool);
    auto holder = pool->get();
    auto writer = pool->get();
    ASSERT_TRUE(holder->exec("CREATE TABLE t (x INTEGER)"));
    // In the first round the lock is released after 30 ms, well within the 1000 ms allowed; in the
    // second it is held until the write has failed.
    for (bool holder_lets_go : {true, false}) {
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
        std::thread releaser;
        if (holder_lets_go)
            releaser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ASSERT_TRUE(holder->exec("COMMIT"));
            });
        const auto start = std::chrono::steady_clock::now();
        auto wrote = writer->exec("INSERT INTO t VALUES (1)");
        const auto waited = std::chrono::steady_clock::now() - start;
        // Joined before the checks, because an ASSERT can leave the test early and destroying a
        // thread that is still joinable ends the program.
        if (releaser.joinable()) releaser.join();
        if (holder_lets_go) {
            EXPECT_TRUE(wrote) << wrote.error().message;
        } else {
            ASSERT_FALSE(wrote);
            EXPECT_NE(wrote.error().message.find("database is locked"), std::string::npos) << wrote.error().message;
            EXPECT_GE(waited, std::chrono::milliseconds(1000));
            ASSERT_TRUE(holder->exec("ROLLBACK"));
        }
    }
}

TEST_F(PoolTest, ReleasedConnectionWithOpenTransactionIsRolledBack) {
    auto pool = build(fast_config());
    ASSERT_TRUE(pool);
    {
        auto c = pool->get();
        ASSERT_TRUE(c->exec("CREATE TABLE t (x INTEGER)"));
        ASSERT_TRUE(c->exec("BEGIN IMMEDIATE"));
        ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1)"));
    }
    std::vector<DbConnection> all;
    // Two are held so that the connection released in mid-transaction is reached too. The table
    // survives, as it was created before BEGIN, and the row does not.
    for (int i = 0; i < 2; ++i) {
        all.push_back(std::move(*pool->get()));
        EXPECT_FALSE(all.back().in_transaction());
    }
    SQLite::Statement q(all[0].db(), "SELECT COUNT(*) FROM t");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 0);
    // The write lock is free again.
    EXPECT_TRUE(all[1].exec("BEGIN IMMEDIATE"));
    EXPECT_TRUE(all[1].exec("ROLLBACK"));
}

TEST_F(PoolTest, ImmediateWritersSerialise) {
    auto pool = init_database(dir.path / "sync_v1.db", fast_config());
    ASSERT_TRUE(pool) << pool.error().message;
    auto setup = pool->get();
    ASSERT_TRUE(setup->exec("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)"));
    setup->release();
    // Each writer reads then writes; without the write lock taken at BEGIN, increments get lost.
    auto writer = [&] {
        // Two writers of 20 rounds each must end at 40. If both could read 5 before either wrote,
        // both would write 6 and one round would be lost.
        for (int i = 0; i < 20; ++i) {
            auto c = pool->get();
            auto r = run_immediate_transaction(*c, [](DbConnection& conn) -> Result<int> {
                SQLite::Statement q(conn.db(), "SELECT n FROM counter");
                q.executeStep();
                int n = q.getColumn(0).getInt();
                // Ends the read before the same connection updates the table.
                q.reset();
                if (auto ok = conn.exec("UPDATE counter SET n = " + std::to_string(n + 1)); !ok)
                    return tl::unexpected(ok.error());
                return n + 1;
            });
            ASSERT_TRUE(r) << r.error().message;
        }
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    auto c = pool->get();
    SQLite::Statement q(c->db(), "SELECT n FROM counter");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 40);
}

TEST_F(PoolTest, BuildFailsWhenNoConnectionOpens) {
    auto c = fast_config();
    c.connection_timeout = std::chrono::milliseconds(30);
    std::ofstream(dir.path / "blocker") << "x";
    // A plain file stands where a folder is needed, so no connection can open and the build gives
    // up after 30 ms. The message goes on after the colon, unlike that of a checkout that only
    // waited too long.
    auto pool = DbPool::build(dir.path / "blocker" / "p.db", c);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message.rfind("timed out waiting for connection: ", 0), 0u) << pool.error().message;
}

}  // namespace
}  // namespace quilta::db::testing
