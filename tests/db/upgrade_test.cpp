// Files written by earlier releases: built up to migration k, seeded with legacy rows, then
// opened, which applies the rest and its data repairs.
#include <ctime>

#include "db/migrations.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::db::testing {
namespace {

// A test runs build_up_to first, then open, then reads rows with column. pool stays empty until
// open succeeds, so column must not be called earlier. The helpers return void because gtest's
// ASSERT macros return from the enclosing function.
class UpgradeTest : public ::testing::Test {
protected:
    // Applies migrations 1..k, then runs `seed` on the same connection.
    void build_up_to(std::size_t k, const std::string& seed) {
        auto pool = DbPool::build(path, fast_config());
        ASSERT_TRUE(pool) << pool.error().message;
        auto conn = pool->get();
        // The prefix of k migrations fixes the schema the seed must fit, so seeds name the tables
        // and columns as they stand after step k, not after the last one.
        ASSERT_TRUE(run_pending_migrations(*conn, all_migrations().first(k)));
        auto ok = conn->exec(seed);
        ASSERT_TRUE(ok) << ok.error().message;
    }
    void open() {
        auto p = init_database(path, fast_config());
        ASSERT_TRUE(p) << p.error().message;
        pool.emplace(std::move(*p));
    }
    // Reads the first column of each row as text. SQL NULL becomes a marker string and numbers
    // come back as strings, so counts are compared with literals such as "56".
    std::vector<std::string> column(const std::string& sql) {
        auto conn = pool->get();
        SQLite::Statement q(conn->db(), sql);
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString());
        return out;
    }
    // Order matters: members are initialised top down, so dir must precede path, and destroyed
    // bottom up, so pool goes before the directory that holds its file.
    TempDir dir;
    std::filesystem::path path = dir.path / "sync_v1.db";
    std::optional<DbPool> pool;
};

// Completing and Placing both become Finishing wherever they stand as quoted values, at the top
// level or nested. The match is case-sensitive, so lower-case completing stays, and other states
// are left alone.
TEST_F(UpgradeTest, UploadStatesMergeIntoFinishing) {
    struct Case {
        const char *before, *after;
    } cases[] = {{R"("Completing")", R"("Finishing")"},
                 {R"({"Retrying":{"from":"Placing","attempt":2}})", R"({"Retrying":{"from":"Finishing","attempt":2}})"},
                 {R"({"Paused":{"prev":"Completing","also":"Placing"}})", R"({"Paused":{"prev":"Finishing","also":"Finishing"}})"},
                 {R"("completing")", R"("completing")"},
                 {R"("Uploading")", R"("Uploading")"}};
    std::string seed;
    for (const auto& c : cases)
        seed += "INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, created_at, updated_at) "
                "VALUES ('f', 't', '{}', '" + std::string(c.before) + "', 'c', 'u');";
    build_up_to(20, seed);
    open();
    // Ids follow insertion order, so sorting by id lines row i up with cases[i]. The size check
    // comes first so that the loop cannot index past the list.
    auto states = column("SELECT state_json FROM upload_jobs ORDER BY id");
    ASSERT_EQ(states.size(), std::size(cases));
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], cases[i].after) << cases[i].before;
}

// The outcome is that of LIKE 'temp_%' in SQLite, where the underscore stands for any one
// character and ASCII case is ignored. So tempX9 and TEMP_z count as temporary, while temp has no
// fifth character and is back-filled with its own id.
TEST_F(UpgradeTest, ServerIdsAreBackFilledExceptForTemporaryIds) {
    struct Case {
        const char *local, *server;
    } cases[] = {{"temp_1", "<null>"}, {"tempX9", "<null>"}, {"TEMP_z", "<null>"},
                 {"temp", "temp"},     {"f1", "f1"},         {"tem_x", "tem_x"}};
    std::string seed;
    for (const auto& c : cases) {
        seed += "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, "
                "size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ('" +
                std::string(c.local) + "', 'w', 'r', 'n', 'w', 'v', 'c', 'm', 1, 'h', 'a', 't', 'c', 0, 0, 0);";
        seed += "INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, modified, "
                "restricted, dmca, locked) VALUES ('" + std::string(c.local) + "', 's', 'r', 'n', 's', 'v', 'c', 'm', 0, 0, 0);";
    }
    build_up_to(21, seed);
    open();
    auto files = column("SELECT COALESCE(server_file_id, '<null>') FROM workspace_files ORDER BY id");
    auto folders = column("SELECT COALESCE(server_folder_id, '<null>') FROM share_folders ORDER BY id");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(files[i], cases[i].server) << cases[i].local;
        EXPECT_EQ(folders[i], cases[i].server) << cases[i].local;
    }
}

// A folder whose parent is itself gets its container's id as parent: a in w1 goes from a to w1,
// and s in s1 goes to s1. Folder b, whose parent is another folder, must stay under a.
TEST_F(UpgradeTest, SelfParentedFoldersMoveToTheContainerRoot) {
    const std::string cols = "refreshed, name, parent, version, created, modified, restricted, dmca, locked";
    build_up_to(31, "INSERT INTO workspace_folders (folder_id, workspace_id, " + cols +
                        ") VALUES ('a', 'w1', 'r', 'A', 'a', 'v', 'c', 'm', 0, 0, 0), ('b', 'w1', 'r', 'B', 'a', 'v', 'c', 'm', 0, 0, 0);"
                        "INSERT INTO share_folders (folder_id, share_id, " + cols +
                        ") VALUES ('s', 's1', 'r', 'S', 's', 'v', 'c', 'm', 0, 0, 0);");
    open();
    EXPECT_EQ(column("SELECT folder_id || '<' || parent FROM workspace_folders ORDER BY id"),
              (std::vector<std::string>{"a<w1", "b<a"}));
    EXPECT_EQ(column("SELECT parent FROM share_folders"), std::vector<std::string>{"s1"});
}

// upload gives local and download gives remote, but only when operation_type is set. A direction
// that is neither leaves origin NULL rather than falling into one of the two.
TEST_F(UpgradeTest, OriginIsDerivedForOperationsOnly) {
    struct Case {
        // operation is raw SQL, quotes included, so that a case can pass the keyword NULL instead
        // of the text 'NULL'.
        const char *direction, *operation, *origin;
    } cases[] = {{"upload", "'delete'", "local"},
                 {"download", "'rename'", "remote"},
                 {"upload", "NULL", "<null>"},
                 {"download", "NULL", "<null>"},
                 {"sideways", "'delete'", "<null>"}};
    std::string seed;
    for (const auto& c : cases)
        seed += "INSERT INTO transfer_history (direction, status, file_name, created_at, updated_at, operation_type) "
                "VALUES ('" + std::string(c.direction) + "', 'completed', 'f', 'c', 'u', " + c.operation + ");";
    build_up_to(33, seed);
    open();
    auto origins = column("SELECT COALESCE(origin, '<null>') FROM transfer_history ORDER BY id");
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(origins[i], cases[i].origin) << cases[i].direction;
}

TEST_F(UpgradeTest, DirtyMarksAreStampedWithTheMigrationTime) {
    build_up_to(37, "INSERT INTO fp_dirty_containers (identifier, marked_anchor) VALUES ('c', 3);");
    // The clock is read after seeding and again after open, so the stamp must come from the
    // upgrade itself. Both bounds are inclusive because time counts whole seconds and all three
    // values can be equal.
    const auto before = static_cast<long long>(std::time(nullptr));
    open();
    const auto after = static_cast<long long>(std::time(nullptr));
    // If the row were left unstamped, column would give its null marker and stoll would throw,
    // which also fails the test.
    auto ts = std::stoll(column("SELECT marked_ts FROM fp_dirty_containers")[0]);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
}

TEST_F(UpgradeTest, FileLackingOnlyTheLastMigrationsGetsOnlyThem) {
    build_up_to(46, "INSERT INTO settings (key, value) VALUES ('kept', 'yes');");
    open();
    // One row is kept per applied migration: 46 from build_up_to plus 10 from open. Adding a
    // migration raises this number.
    EXPECT_EQ(column("SELECT COUNT(*) FROM __schema_migrations"), std::vector<std::string>{"56"});
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE tbl_name = 'transfer_history' AND type = 'index' ORDER BY name"),
              (std::vector<std::string>{"idx_transfer_history_created_at", "idx_transfer_history_direction_status_updated",
                                        "idx_transfer_history_status"}));
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name LIKE '%container_refreshed_idx' ORDER BY name"),
              (std::vector<std::string>{"share_files_container_refreshed_idx", "share_folders_container_refreshed_idx",
                                        "workspace_files_container_refreshed_idx",
                                        "workspace_folders_container_refreshed_idx"}));
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name LIKE '%unsent_name_idx' ORDER BY name"),
              (std::vector<std::string>{"share_files_unsent_name_idx", "share_folders_unsent_name_idx",
                                        "workspace_files_unsent_name_idx", "workspace_folders_unsent_name_idx"}));
    EXPECT_EQ(column("SELECT value FROM settings"), std::vector<std::string>{"yes"});
}

// A file from before the lean node indexes keeps its rows; the struck and flagged ones are found
// through the narrowed index, and the change_seq indexes are gone.
TEST_F(UpgradeTest, NodeRowsKeepTheirStrikesThroughTheNarrowedIndexes) {
    build_up_to(55,
                "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, "
                "size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, missing_since, change_seq) VALUES "
                "('f1', 'W1', 'r', 'a', 'W1', '1', 'c', 'm', 1, 'h', 'sha256', 't', 't', 0, 0, 0, '0001-01-01T00:00:00+00:00', 3),"
                "('f2', 'W1', 'r', 'b', 'W1', '1', 'c', 'm', 1, 'h', 'sha256', 't', 't', 0, 0, 0, NULL, 4);");
    open();
    // Each id is joined to its change_seq: f1 with 3 gives f13 and f2 with 4 gives f24, so both
    // columns are shown to survive.
    EXPECT_EQ(column("SELECT group_concat(file_id || change_seq) FROM workspace_files"), std::vector<std::string>{"f13,f24"});
    // INDEXED BY makes SQLite reject the statement when the named index is missing or cannot serve
    // the query, so a returned row proves the index is usable. f2 has no missing_since and must
    // not appear.
    EXPECT_EQ(column("SELECT file_id FROM workspace_files INDEXED BY workspace_files_container_missing_idx "
                     "WHERE workspace_id = 'W1' AND missing_since = '0001-01-01T00:00:00+00:00'"),
              std::vector<std::string>{"f1"});
    EXPECT_EQ(column("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%change_seq_idx'"), std::vector<std::string>{"0"});
}

TEST_F(UpgradeTest, AFileBeforeTheSweepVetoTableGetsItWithItsIndexesAndKeepsItsRows) {
    build_up_to(45, "INSERT INTO settings (key, value) VALUES ('kept', 'yes');");
    open();
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE tbl_name = 'sweep_vetoes' AND type = 'index' ORDER BY name"),
              (std::vector<std::string>{"idx_sweep_vetoes_count", "idx_sweep_vetoes_node"}));
    EXPECT_EQ(column("SELECT value FROM settings"), std::vector<std::string>{"yes"});
}

// The lookups' indexes come to a file with uploads of every shape in it: its rows stay as they
// were, and a target that is not JSON is still stored and rewritten.
TEST_F(UpgradeTest, UploadLookupIndexesComeToAFileWithAnyTargetsAndKeepItsRows) {
    const char* const targets[] = {R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"temp_f"}})",
                                   R"({"ReplaceInShare":{"share_id":"S1","file_id":"F1"}})", "not json", "", "[1]"};
    std::string seed;
    for (const auto* target : targets)
        seed += "INSERT INTO upload_jobs (file_name, temp_file_path, target_json, created_at, updated_at) "
                "VALUES ('f', '/data/uploads/temp_f.tmp', '" + std::string(target) + "', 'c', 'u');";
    build_up_to(51, seed);
    open();
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE tbl_name = 'upload_jobs' AND type = 'index' ORDER BY name"),
              (std::vector<std::string>{"idx_upload_jobs_status", "upload_jobs_staged_name_idx", "upload_jobs_target_folder_idx"}));
    EXPECT_EQ(column("SELECT target_json FROM upload_jobs ORDER BY id"), std::vector<std::string>(std::begin(targets), std::end(targets)));
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    // SQLite works out an index's expressions when it writes an indexed row, so one that raised an
    // error on malformed JSON would make these writes fail. The second also gives a path with no
    // slash and JSON that is cut short.
    EXPECT_TRUE(conn->exec("UPDATE upload_jobs SET target_json = 'still not json' WHERE target_json = 'not json'"));
    EXPECT_TRUE(conn->exec("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, created_at, updated_at) "
                           "VALUES ('g', 'no slash', '{', 'c', 'u')"));
}

TEST_F(UpgradeTest, FailingMigrationIsRolledBackAndEarlierOnesStay) {
    // The seed takes the name that step 46 wants to create. Starting at 44 leaves step 45 to
    // succeed within the same open, which shows that it commits before the next one begins.
    build_up_to(44, "CREATE TABLE sweep_vetoes (x INTEGER);");
    auto p = init_database(path, fast_config());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message,
              "Failed to run database migrations: Failed to run 2026-08-10-000000_create_sweep_vetoes with: "
              "table sweep_vetoes already exists");
    // The pool is built directly, since init_database would try the failing migration again.
    auto check = DbPool::build(path, fast_config());
    auto conn = check->get();
    SQLite::Statement q(conn->db(), "SELECT COUNT(*) FROM __schema_migrations");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 45) << "migration 45 committed before 46 failed";
}

}  // namespace
}  // namespace quilta::db::testing
