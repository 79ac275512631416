// Opening a user's database: the folder clean-up, the user id check, migrations on open and the
// immediate-transaction helper.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "base/log.hpp"
#include "db/migrations.hpp"
#include "db/transaction.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::db::testing {
namespace {

// Opens real databases in temporary folders and checks what is left behind. The first tests cover
// cleaning the folder, building the user's path, file permissions and migrations through
// init_database; the transaction tests use the fixture's connection and look at the rows and at
// in_transaction() after a body or a commit fails. Directory names are gathered into a set, so the
// order in which the file system lists them does not matter.
std::set<std::string> entries(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Removed are sync.db, its -wal, sync_v0.db and sync_v.db, which has no number at all. Matching is
// case-sensitive, so SYNC.DB stays, and the test needs a file system that tells such names apart.
TEST(DatabaseOpen, CleanupRemovesLegacyAndOlderGenerationsOnly) {
    TempDir dir;
    for (const char* name : {"sync.db", "sync.db-wal", "sync_v0.db", "sync_v.db", "sync_v2.db-shm", "sync_v12.db",
                             "sync_v1.db-wal", "sync_v1_beta.db", "sync_vx.db", "readme.txt", "SYNC.DB", "Sync_v0.db"})
        std::ofstream(dir.path / name) << "x";
    std::filesystem::create_directories(dir.path / "sync_v0.db.d");  // a folder is never removed
    log::Capture capture;
    cleanup_database_dir(dir.path, "sync_v1.db");
    // Newer generations stay: they may hold work not pushed before a downgrade.
    EXPECT_EQ(entries(dir.path),
              (std::set<std::string>{"sync_v2.db-shm", "sync_v12.db", "sync_v1.db-wal", "sync_v1_beta.db", "sync_vx.db",
                                     "readme.txt", "SYNC.DB", "Sync_v0.db", "sync_v0.db.d"}));
    EXPECT_TRUE(capture.contains("Removing legacy database file"));
    EXPECT_TRUE(capture.contains("Removing old database file"));
    // The folder sync_v0.db.d causes this one: its name counts as an older generation, yet it
    // stays in place.
    EXPECT_TRUE(capture.contains("Failed to remove old database file"));

    // A folder that is there but cannot be read still says so.
    capture.clear();
    // A plain file given as the folder makes the listing fail.
    cleanup_database_dir(dir.path / "readme.txt", "sync_v1.db");
    EXPECT_TRUE(capture.contains("Failed to read DB directory for cleanup"));
}

TEST(DatabaseOpen, FirstOpenCreatesFolderAndSchema) {
    TempDir dir;
    log::Capture capture;
    auto path = user_database_path(dir.path, "user-42");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir.path / "vfs" / "user-42" / "sync_v1.db");
    auto pool = init_database(*path, fast_config());
    ASSERT_TRUE(pool) << pool.error().message;
    // The folder did not exist before: nothing to clean, nothing to warn about.
    EXPECT_FALSE(capture.contains("Failed to read DB directory for cleanup"));
    auto conn = pool->get();
    SQLite::Statement q(conn->db(), "PRAGMA journal_mode");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getString(), "wal");
}

// A failed stat gives 01000000, a bit outside the 07777 mask, so a missing file can never pass for
// one with the expected mode.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// The database holds the names of every file of the account: its folder and its three files are
// the user's alone whatever the umask, and an older install's are narrowed when it is opened.
TEST(DatabaseOpen, TheDatabaseAndItsJournalsAreTheUsersAlone) {
    TempDir dir;
    // With no umask, the narrow modes below can only come from the opening code and not from the
    // environment.
    const mode_t old_mask = ::umask(0);
    auto path = user_database_path(dir.path, "user-42");
    ASSERT_TRUE(path);
    {
        auto pool = init_database(*path, fast_config());
        ASSERT_TRUE(pool) << pool.error().message;
        auto conn = pool->get();
        // Writing makes SQLite create the -wal and -shm files. They are checked before the block
        // ends, because closing the last connection normally removes them.
        ASSERT_TRUE(conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
        EXPECT_EQ(mode_of(path->parent_path()), 0700u);
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path->string() + suffix), 0600u) << suffix;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // Appending nothing recreates a journal file that the close removed and leaves the
        // database's contents as they are.
        std::ofstream(path->string() + suffix, std::ios::app).flush();
        ::chmod((path->string() + suffix).c_str(), 0644);
    }
    ::chmod(path->parent_path().c_str(), 0755);
    auto reopened = init_database(*path, fast_config());
    ::umask(old_mask);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(mode_of(path->parent_path()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path->string() + suffix), 0600u) << suffix;
}

TEST(DatabaseOpen, UserIdMustBeOneSafeComponent) {
    // The explicit length keeps the zero byte; without it the string would end after the a.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
        auto path = user_database_path("/data", bad);
        ASSERT_FALSE(path) << bad;
        EXPECT_EQ(path.error().message.rfind("Failed to open the user's database: ", 0), 0u);
    }
}

TEST(DatabaseOpen, ReopeningAppliesNothingAndIgnoresUnknownVersions) {
    TempDir dir;
    auto path = dir.path / "sync_v1.db";
    {
        auto pool = init_database(path, fast_config());
        ASSERT_TRUE(pool);
        // This version belongs to no migration the program knows. The final count of 57 includes
        // this row, so the first open recorded 56, and a new migration raises the number.
        ASSERT_TRUE(pool->get()->exec("INSERT INTO __schema_migrations (version) VALUES ('29990101000000')"));
    }
    auto pool = init_database(path, fast_config());
    ASSERT_TRUE(pool) << pool.error().message;
    SQLite::Statement q(pool->get()->db(), "SELECT COUNT(*) FROM __schema_migrations");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 57);
}

TEST(DatabaseOpen, FileThatIsNotADatabaseFailsAtMigrations) {
    TempDir dir;
    // SQLite reads the file only when it is first used, so the bad content shows late: setting WAL
    // mode fails with just a log entry, and the migrations then return the error.
    std::ofstream(dir.path / "sync_v1.db") << std::string(4096, 'z');
    log::Capture capture;
    auto pool = init_database(dir.path / "sync_v1.db", fast_config());
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message.rfind("Failed to run database migrations: ", 0), 0u) << pool.error().message;
    EXPECT_TRUE(capture.contains("Failed to enable WAL mode"));
}

class TransactionTest : public DbTest {};

TEST_F(TransactionTest, BodyErrorRollsBackAndIsReturnedUnchanged) {
    auto r = run_immediate_transaction(conn(), [](DbConnection& c) -> Result<int> {
        EXPECT_TRUE(c.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
        return fail("body says no");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "body says no");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings"), 0);
    EXPECT_FALSE(conn().in_transaction());
}

TEST_F(TransactionTest, CommitFailureIsReportedAndLeavesNoRows) {
    // The deferred foreign key is checked at COMMIT, so the body's insert of 7 succeeds although
    // parent_t is empty, and the failure comes from the commit alone.
    exec("CREATE TABLE parent_t (id INTEGER PRIMARY KEY);"
         "CREATE TABLE child_t (p INTEGER REFERENCES parent_t(id) DEFERRABLE INITIALLY DEFERRED)");
    auto r = run_immediate_transaction(conn(), [](DbConnection& c) -> Result<int> {
        if (auto ok = c.exec("INSERT INTO child_t VALUES (7)"); !ok) return tl::unexpected(ok.error());
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to commit transaction: FOREIGN KEY constraint failed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM child_t"), 0);
    // SQLite keeps a transaction open when a deferred key stops its COMMIT, so the helper has to
    // roll back itself.
    EXPECT_FALSE(conn().in_transaction());
}

TEST_F(TransactionTest, BeginFailureNamesTheCause) {
    auto other = pool().get();
    ASSERT_TRUE(other);
    // Takes the write lock on a second connection, so the helper's own BEGIN fails and the body
    // must not run.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    bool ran = false;
    auto r = run_immediate_transaction(conn(), [&](DbConnection&) -> Result<int> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.error().message, "Failed to begin transaction: database is locked");
    ASSERT_TRUE(other->exec("ROLLBACK"));
}

// Inside a transaction the caller holds, each body runs in a savepoint: a failing one leaves
// only its own writes out, the others' commit with the caller's transaction; outside one it is
// a transaction of its own.
TEST_F(TransactionTest, InsideACallersTransactionABodyIsASavepoint) {
    auto write = [&](const char* key, bool fails) {
        return run_immediate_or_savepoint(conn(), [&](DbConnection& c) -> Result<int> {
            if (auto ok = c.exec(std::string("INSERT INTO settings (key, value) VALUES ('") + key + "', 'v')"); !ok)
                return tl::unexpected(ok.error());
            // Fails after the insert, so that there is a write to undo.
            if (fails) return fail("body says no");
            return 1;
        });
    };
    ASSERT_TRUE(conn().exec("BEGIN IMMEDIATE"));
    EXPECT_TRUE(write("a", false));
    auto refused = write("b", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "body says no");
    EXPECT_TRUE(write("c", false));
    // The refused body undid its own savepoint only: the caller's transaction is still open and c
    // could write after it.
    EXPECT_TRUE(conn().in_transaction());
    ASSERT_TRUE(conn().exec("ROLLBACK"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings"), 0) << "the savepoints went with the caller's transaction";

    ASSERT_TRUE(conn().exec("BEGIN IMMEDIATE"));
    EXPECT_TRUE(write("a", false));
    EXPECT_FALSE(write("b", true));
    ASSERT_TRUE(conn().exec("COMMIT"));
    EXPECT_EQ(text("SELECT group_concat(key) FROM settings"), "a");

    EXPECT_TRUE(write("d", false));
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'd'"), 1);
}

}  // namespace
}  // namespace quilta::db::testing
