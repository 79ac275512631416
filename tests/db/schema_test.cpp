// The schema a fresh file ends with after every migration, written out independently of the
// migration scripts: columns (order, type, NOT NULL, default, key), indexes and triggers.
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "db/migrations.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::db::testing {
namespace {

using Columns = std::vector<std::string>;

// Column rendering: "name TYPE[ NN][ =default][ PK]".
const std::map<std::string, Columns>& expected_tables() {
    // Tail that workspace_files and share_files have in common, in the order the columns stand in
    // the table. Order counts, because the test compares whole vectors, so a new column belongs
    // where its migration puts it. A default is the SQL text as declared: ='file' keeps its
    // quotes, and ='' is an empty-string default, which is not the same as having no default at
    // all.
    static const Columns file_cols_tail = {
        "refreshed VARCHAR NN", "name VARCHAR NN", "parent VARCHAR NN", "version VARCHAR NN", "created VARCHAR NN",
        "modified VARCHAR NN", "size BIGINT NN", "hash VARCHAR NN", "hash_algo VARCHAR NN", "mimetype VARCHAR NN",
        "mimecategory VARCHAR NN", "restricted BOOLEAN NN", "dmca BOOLEAN NN", "locked BOOLEAN NN",
        "lock_info VARCHAR", "metadata VARCHAR", "node_type TEXT NN ='file'", "zero_since TEXT",
        "server_file_id TEXT", "missing_since TEXT", "change_seq BIGINT NN =0", "seen_in_listing BOOLEAN NN =0",
        "pending_hash TEXT NN =''", "pending_size BIGINT NN =0"};
    // Builds a file table from its container column: files("share_id") gives id, file_id,
    // "share_id VARCHAR NN" and then the shared tail. A column added to only one of the two file
    // tables can no longer go in the tail.
    auto files = [&](const std::string& container) {
        Columns c = {"id INTEGER NN PK", "file_id VARCHAR NN", container + " VARCHAR NN"};
        c.insert(c.end(), file_cols_tail.begin(), file_cols_tail.end());
        return c;
    };
    // The second name is needed because both folder tables carry a nullable column about a share
    // beside their container column. In workspace_folders it is share_id; in share_folders that
    // name is already the container's, so the column is share_id_field there.
    auto folders = [](const std::string& container, const std::string& share_attr) {
        return Columns{"id INTEGER NN PK", "folder_id VARCHAR NN", container + " VARCHAR NN", "refreshed VARCHAR NN",
                       "name VARCHAR NN", "parent VARCHAR NN", "version VARCHAR NN", "created VARCHAR NN",
                       "modified VARCHAR NN", "restricted BOOLEAN NN", "dmca BOOLEAN NN", "locked BOOLEAN NN",
                       "is_share_root BOOLEAN", share_attr + " VARCHAR", "lock_info VARCHAR",
                       "server_folder_id TEXT", "missing_since TEXT", "change_seq BIGINT NN =0",
                       "seen_in_listing BOOLEAN NN =0"};
    };
    // The keys of this map are also the complete list of tables the file may hold, and each key
    // needs an entry in expected_indexes(). "id INTEGER PK" and "id INTEGER NN PK" are different
    // on purpose: NN appears only where NOT NULL is declared, and being the key does not add it. A
    // composite key marks each of its columns, as the three PK entries of diverted_edits show.
    static const std::map<std::string, Columns> tables = {
        {"orgs",
         {"id INTEGER NN PK", "org_id VARCHAR NN", "refreshed VARCHAR NN", "domain VARCHAR NN", "name VARCHAR NN",
          "accent_color VARCHAR", "background_color VARCHAR", "background_mode VARCHAR", "background VARCHAR",
          "billing_email VARCHAR", "closed BOOLEAN", "created VARCHAR", "description VARCHAR", "facebook VARCHAR",
          "homepage VARCHAR", "instagram VARCHAR", "locked BOOLEAN", "logo VARCHAR", "owner_defined VARCHAR",
          "parent VARCHAR", "perm_member_manage VARCHAR", "plan VARCHAR", "storage BIGINT",
          "subscriber_cancel BOOLEAN", "subscriber BOOLEAN", "subscriber_trial_credits BIGINT",
          "subscriber_trial_until BIGINT", "suspended BOOLEAN", "updated VARCHAR", "use_background BOOLEAN",
          "user_permission VARCHAR", "user_status VARCHAR", "visible BOOLEAN NN =1", "paused BOOLEAN NN =0"}},
        {"workspaces",
         {"id INTEGER NN PK", "workspace_id VARCHAR NN", "refreshed VARCHAR NN", "accent_color VARCHAR",
          "closed BOOLEAN", "archived BOOLEAN", "description VARCHAR", "folder_name VARCHAR NN", "locked BOOLEAN",
          "logo VARCHAR", "name VARCHAR NN", "perm_join VARCHAR NN", "perm_member_manage VARCHAR NN",
          "platform BIGINT", "storage BIGINT", "intelligence BOOLEAN NN", "suspended BOOLEAN", "user_status VARCHAR",
          "owner_defined VARCHAR", "created VARCHAR", "updated VARCHAR", "org_domain VARCHAR",
          "last_sync_activity TEXT"}},
        {"shares",
         {"id INTEGER NN PK", "share_id VARCHAR NN", "refreshed VARCHAR NN", "title VARCHAR NN",
          "custom_name VARCHAR NN", "access_options VARCHAR NN", "storage_mode VARCHAR NN",
          "share_category VARCHAR NN", "display_type VARCHAR NN", "share_level VARCHAR NN", "share_type VARCHAR NN",
          "notify VARCHAR NN", "parent_type VARCHAR", "parent_workspace VARCHAR", "parent_user VARCHAR",
          "parent_org VARCHAR", "creator VARCHAR", "closed BOOLEAN NN", "archived BOOLEAN NN", "locked BOOLEAN",
          "suspended BOOLEAN", "is_orphaned BOOLEAN NN", "download_enabled BOOLEAN NN", "workspace_style BOOLEAN NN",
          "guest_chat_enabled BOOLEAN NN", "intelligence BOOLEAN NN", "share_link VARCHAR", "custom_url VARCHAR",
          "link_1 VARCHAR", "link_2 VARCHAR", "link_3 VARCHAR", "logo VARCHAR", "background VARCHAR",
          "accent_color VARCHAR", "background_image VARCHAR NN", "platform BIGINT", "storage BIGINT",
          "capabilities VARCHAR NN", "activity_tracking VARCHAR NN", "comments VARCHAR NN", "event_flow VARCHAR NN",
          "filesystem VARCHAR NN", "invite VARCHAR NN", "member_visibility VARCHAR NN", "multiplayer VARCHAR NN",
          "background_color1 VARCHAR", "background_color2 VARCHAR", "created VARCHAR", "updated VARCHAR",
          "expires VARCHAR", "deleted VARCHAR", "description VARCHAR", "password VARCHAR", "user_status VARCHAR",
          "folder_node_id VARCHAR", "last_sync_activity TEXT"}},
        {"workspace_files", files("workspace_id")},
        {"share_files", files("share_id")},
        {"workspace_folders", folders("workspace_id", "share_id")},
        {"share_folders", folders("share_id", "share_id_field")},
        {"upload_jobs",
         {"id INTEGER NN PK", "file_name TEXT NN", "temp_file_path TEXT NN", "file_size BIGINT NN =0",
          "file_hash TEXT NN =''", "target_json TEXT NN", "api_session_id TEXT", "state_json TEXT NN ='\"Pending\"'",
          "status_category TEXT NN ='active'", "retry_count INTEGER NN =0", "max_retries INTEGER NN =5",
          "total_chunks INTEGER NN =0", "next_chunk_order INTEGER NN =1", "created_at TEXT NN", "updated_at TEXT NN",
          "rename_suffix INTEGER NN =0", "chunk_size BIGINT NN =4194304", "base_hash TEXT NN =''",
          "pending_hash TEXT NN =''", "base_hash_algo TEXT NN =''", "pending_hash_algo TEXT NN =''"}},
        {"upload_chunks",
         {"id INTEGER PK", "job_id INTEGER NN", "chunk_order INTEGER NN", "offset_bytes BIGINT NN",
          "size_bytes BIGINT NN", "state TEXT NN ='pending'", "attempts INTEGER NN =0", "last_error TEXT",
          "updated_at TEXT NN"}},
        {"mutation_jobs",
         {"id INTEGER NN PK", "mutation_type TEXT NN", "container_type TEXT NN", "container_id TEXT NN",
          "node_type TEXT NN", "node_id TEXT NN", "payload_json TEXT NN", "state_json TEXT NN ='\"Pending\"'",
          "status_category TEXT NN ='active'", "retry_count INTEGER NN =0", "max_retries INTEGER NN =5",
          "error_message TEXT", "created_at TEXT NN", "updated_at TEXT NN", "confirm_missing_since TEXT",
          "requeue_count INTEGER NN =0"}},
        {"transfer_history",
         {"id INTEGER NN PK", "direction TEXT NN", "status TEXT NN", "file_name TEXT NN", "file_size BIGINT NN =0",
          "workspace_id TEXT", "share_id TEXT", "error_message TEXT", "created_at TEXT NN", "updated_at TEXT NN",
          "operation_type TEXT", "old_file_name TEXT", "local_id TEXT", "node_kind TEXT", "progress_at TEXT",
          "bytes_transferred BIGINT", "origin TEXT"}},
        {"activity_events",
         {"id INTEGER NN PK", "event_id TEXT NN", "name TEXT NN", "description TEXT", "created TEXT",
          "acknowledged INTEGER", "category TEXT", "subcategory TEXT", "object_id TEXT", "calling_user_id TEXT",
          "calling_user_name TEXT", "org_id TEXT", "workspace_id TEXT", "share_id TEXT", "user_id TEXT",
          "filename TEXT", "file_size BIGINT", "fetched_at TEXT NN"}},
        {"file_history",
         {"id INTEGER NN PK", "node_kind TEXT NN", "local_id TEXT NN", "server_id TEXT", "workspace_id TEXT",
          "share_id TEXT", "change_type INTEGER NN", "origin INTEGER NN", "change_data TEXT NN", "current_path TEXT",
          "created TEXT NN"}},
        {"settings", {"key TEXT NN PK", "value TEXT NN"}},
        {"upload_limits",
         {"instance_id TEXT NN PK", "max_file_size BIGINT NN", "chunk_size BIGINT NN", "updated_at TEXT NN"}},
        {"node_tombstones",
         {"id INTEGER PK", "container_type TEXT NN", "container_id TEXT NN", "node_id TEXT NN", "node_kind TEXT NN",
          "deleted_at TEXT NN"}},
        {"sweep_vetoes",
         {"id INTEGER PK", "container_id TEXT NN", "node_id TEXT NN", "node_name TEXT NN", "veto_count INTEGER NN =1",
          "first_vetoed_at TEXT NN", "last_vetoed_at TEXT NN"}},
        {"upload_placements",
         {"job_id INTEGER NN PK", "session_id TEXT NN", "file_name TEXT NN", "started_at TEXT NN"}},
        {"diverted_edits",
         {"container_type TEXT NN PK", "node_id TEXT NN PK", "sha384 TEXT NN PK", "copy_name TEXT NN", "diverted_at TEXT NN"}},
        {"carried_changes",
         {"upload_job_id INTEGER NN PK", "transfer_job_id INTEGER NN", "source_container_type TEXT NN",
          "source_container_id TEXT NN", "source_file_id TEXT NN"}},
        {"fp_deleted_identifiers", {"id INTEGER PK", "identifier TEXT NN"}},
        {"fp_dirty_containers", {"identifier TEXT NN PK", "marked_anchor BIGINT NN", "marked_ts BIGINT NN =0"}},
        {"fp_enumerated_containers", {"container_id TEXT NN PK", "generation TEXT NN"}},
        {"fp_serviced_containers", {"container_id TEXT NN PK", "serviced_anchor BIGINT NN =0"}},
        {"__schema_migrations", {"version VARCHAR(50) NN PK", "run_on TIMESTAMP NN =CURRENT_TIMESTAMP"}},
    };
    // The map is a function-local static, built on the first call, so the reference stays valid
    // and the loops in the tests can bind to its entries.
    return tables;
}

// Index rendering: "name[ unique][ partial] (cols)"; the engine's own index of a UNIQUE
// constraint is named "<unique>". Primary-key indexes are left out.
const std::map<std::string, std::set<std::string>>& expected_indexes() {
    // Builds the index set that the four node tables share, with the names derived from the table.
    // For share_files with server_file_id and share_id it yields, among others,
    // "share_files_server_file_id_idx unique partial (server_file_id)" and
    // "share_files_container_missing_idx partial (share_id, missing_since)".
    auto nodes = [](const std::string& t, const std::string& id, const std::string& server, const std::string& c,
                    bool files) {
        // The column list follows the order inside the index, not the order in the table: (parent,
        // file_id) and (file_id, parent) would be different entries. The words unique and partial
        // must also come in this order, since actual_indexes() appends them that way.
        std::set<std::string> s = {"<unique> unique (" + id + ")",
                                   t + "_" + server + "_idx unique partial (" + server + ")",
                                   t + "_container_missing_idx partial (" + c + ", missing_since)",
                                   t + "_container_refreshed_idx (" + c + ", refreshed)",
                                   t + "_parent_key_idx (parent, " + id + ")",
                                   t + "_unsent_name_idx partial (parent, name)"};
        // Only the file tables have a pending_hash column, so the folder tables get no such index.
        // The name puts the table in the middle, as in idx_share_files_pending, unlike the others
        // in this set.
        if (files) s.insert("idx_" + t + "_pending partial (pending_hash)");
        return s;
    };
    // Tables without an index of their own still need an empty set here, because the test looks
    // each table up with at(), which throws for a missing key. A table such as settings, whose
    // only index would serve its text primary key, is empty for the same reason that
    // actual_indexes() skips primary-key indexes. <expr> stands for an indexed expression, which
    // has no column name to show.
    static const std::map<std::string, std::set<std::string>> indexes = {
        {"orgs", {"<unique> unique (org_id)"}},
        {"workspaces", {"<unique> unique (workspace_id)"}},
        {"shares", {"<unique> unique (share_id)"}},
        {"workspace_files", nodes("workspace_files", "file_id", "server_file_id", "workspace_id", true)},
        {"share_files", nodes("share_files", "file_id", "server_file_id", "share_id", true)},
        {"workspace_folders", nodes("workspace_folders", "folder_id", "server_folder_id", "workspace_id", false)},
        {"share_folders", nodes("share_folders", "folder_id", "server_folder_id", "share_id", false)},
        {"upload_jobs", {"idx_upload_jobs_status (status_category)", "upload_jobs_staged_name_idx (<expr>)", "upload_jobs_target_folder_idx (<expr>)"}},
        {"upload_chunks", {"<unique> unique (job_id, chunk_order)", "upload_chunks_job_state (job_id, state, chunk_order)"}},
        {"mutation_jobs",
         {"idx_mutation_jobs_status (status_category)", "idx_mutation_jobs_node (node_id)",
          "mutation_jobs_container_node_idx (container_type, container_id, node_id)"}},
        {"transfer_history",
         {"idx_transfer_history_created_at (created_at)", "idx_transfer_history_status (status)",
          "idx_transfer_history_direction_status_updated (direction, status, updated_at)"}},
        {"activity_events", {"<unique> unique (event_id)", "idx_activity_events_created (created)"}},
        {"file_history",
         {"idx_file_history_local_id (local_id)", "idx_file_history_server_id (server_id)",
          "idx_file_history_created (created)"}},
        {"settings", {}},
        {"upload_limits", {}},
        {"node_tombstones",
         {"idx_node_tombstones_node unique (container_type, container_id, node_id)",
          "idx_node_tombstones_container (container_type, container_id, deleted_at)"}},
        {"sweep_vetoes",
         {"idx_sweep_vetoes_node unique (container_id, node_id)",
          "idx_sweep_vetoes_count (veto_count, last_vetoed_at)"}},
        {"upload_placements", {}},
        {"diverted_edits", {}},
        {"carried_changes", {"carried_changes_transfer_idx (transfer_job_id)"}},
        {"fp_deleted_identifiers", {}},
        {"fp_dirty_containers", {}},
        {"fp_enumerated_containers", {}},
        {"fp_serviced_containers", {}},
        {"__schema_migrations", {}},
    };
    return indexes;
}

// Reads the schema back from SQLite and renders it in the same strings as the expected maps, so a
// failed comparison prints both sides in readable form. The rendering here and the strings above
// must change together: a new marker in one without the other breaks every table that uses it.
class SchemaTest : public DbTest {
protected:
    // A table that does not exist gives no rows and so an empty vector, not an error; the
    // comparison then fails with the table's name.
    Columns actual_columns(const std::string& table) {
        Columns out;
        SQLite::Statement q(conn().db(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
        q.bind(1, table);
        while (q.executeStep()) {
            std::string c = q.getColumn(0).getString() + " " + q.getColumn(1).getString();
            if (q.getColumn(2).getInt()) c += " NN";
            // dflt_value is NULL when the column has no DEFAULT clause, while an empty-string
            // default arrives as two quote characters. Testing for NULL keeps the two apart.
            if (!q.getColumn(3).isNull()) c += " =" + q.getColumn(3).getString();
            // pk is the column's position within the primary key, counted from 1, and 0 outside
            // it. Any nonzero value renders as PK, so the columns of diverted_edits, with 1, 2 and
            // 3, look alike and the order within the key is not part of the comparison.
            if (q.getColumn(4).getInt()) c += " PK";
            out.push_back(c);
        }
        return out;
    }
    // Returns a set because the order in which SQLite lists the indexes of a table has no meaning
    // for the schema, unlike the order of columns.
    std::set<std::string> actual_indexes(const std::string& table) {
        std::set<std::string> out;
        SQLite::Statement q(conn().db(), "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)");
        q.bind(1, table);
        while (q.executeStep()) {
            const std::string name = q.getColumn(0).getString();
            const std::string origin = q.getColumn(2).getString();
            // origin tells where an index came from: "c" for CREATE INDEX, "u" for a UNIQUE
            // constraint, "pk" for the primary key. The key is already covered by the PK mark of
            // the columns.
            if (origin == "pk") continue;
            // SQLite names the index of a UNIQUE constraint itself, as sqlite_autoindex_ plus the
            // table and a running number. The fixed label keeps the expectation independent of
            // that number.
            std::string s = origin == "u" ? "<unique>" : name;
            if (q.getColumn(1).getInt()) s += " unique";
            if (q.getColumn(3).getInt()) s += " partial";
            SQLite::Statement cols(conn().db(), "SELECT name FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
            // Binds the real index name and not s, which may already read "<unique> unique" and
            // would match nothing.
            cols.bind(1, name);
            std::string list;
            while (cols.executeStep())
                list += (list.empty() ? "" : ", ") + (cols.getColumn(0).isNull() ? "<expr>" : cols.getColumn(0).getString());
            // An index on two columns ends up as, for example, "idx_sweep_vetoes_node unique
            // (container_id, node_id)".
            out.insert(s + " (" + list + ")");
        }
        return out;
    }
    // Lists objects of one type, "table", "index" or "trigger", across the whole file. Names
    // beginning with sqlite_ belong to the engine, among them the automatic indexes of UNIQUE
    // constraints, and would otherwise appear as unexpected entries.
    std::set<std::string> names_of(const std::string& type) {
        std::set<std::string> out;
        SQLite::Statement q(conn().db(), "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
        q.bind(1, type);
        while (q.executeStep()) out.insert(q.getColumn(0).getString());
        return out;
    }
};

// Checks in both directions: the loop finds tables that are missing or differ, and the comparison
// of names afterwards finds tables nobody expected. The checks are EXPECT and not ASSERT, so one
// run reports all differing tables.
TEST_F(SchemaTest, FreshFileHasExactlyTheFinalSchema) {
    std::set<std::string> expected_names;
    for (const auto& [table, columns] : expected_tables()) {
        expected_names.insert(table);
        EXPECT_EQ(actual_columns(table), columns) << table;
        EXPECT_EQ(actual_indexes(table), expected_indexes().at(table)) << table;
    }
    // Nothing more: the interim sync_changelog and the indexes of migration 35 are gone.
    EXPECT_EQ(names_of("table"), expected_names);
    std::set<std::string> all_indexes;
    for (const auto& [table, _] : expected_tables())
        for (const auto& i : actual_indexes(table)) all_indexes.insert(i);
    EXPECT_EQ(names_of("index").count("sync_changelog"), 0u);
    // Each name is checked by itself so that a failure prints the index that is still there.
    for (const char* gone : {"idx_sync_changelog_detected_at", "workspace_folders_parent_idx", "workspace_files_parent_idx",
                             "share_folders_parent_idx", "share_files_parent_idx", "workspace_folders_workspace_idx",
                             "workspace_files_workspace_idx", "share_folders_share_idx", "share_files_share_idx",
                             "mutation_jobs_container_idx"})
        EXPECT_EQ(names_of("index").count(gone), 0u) << gone;
    // The whole set is compared, so an additional trigger fails here just as a missing one does.
    // What the workspace_folders pair does is tested in SelfParentedFolderWritesAreSkippedWholly;
    // the share_folders pair is checked by name only.
    EXPECT_EQ(names_of("trigger"),
              (std::set<std::string>{"workspace_folders_no_self_parent_insert", "workspace_folders_no_self_parent_update",
                                     "share_folders_no_self_parent_insert", "share_folders_no_self_parent_update"}));
    // One row per applied migration. A new migration raises this number and the list size in
    // MigrationVersionsFollowTheNames together.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM __schema_migrations"), 56);
}

TEST_F(SchemaTest, PartialIndexesCoverOnlyTheirRows) {
    EXPECT_NE(text("SELECT sql FROM sqlite_master WHERE name = 'workspace_files_server_file_id_idx'")
                  .find("WHERE server_file_id IS NOT NULL"),
              std::string::npos);
    // pending_hash is NOT NULL with an empty-string default, so the condition compares with ''
    // where the server id index above tests for NULL. Rows that have no pending hash stay out of
    // the index.
    EXPECT_NE(text("SELECT sql FROM sqlite_master WHERE name = 'idx_share_files_pending'").find("WHERE pending_hash != ''"),
              std::string::npos);
}

TEST_F(SchemaTest, MigrationVersionsFollowTheNames) {
    auto list = all_migrations();
    // ASSERT, because the lines below index into the list and must not run on a shorter one.
    ASSERT_EQ(list.size(), 56u);
    EXPECT_EQ(list[0].version(), "202601272237460000");
    EXPECT_EQ(list[9].version(), "20260312000001");
    // The order is that of text, not of numbers. The first version has 18 digits and the tenth has
    // 14, so as a number the first would be the larger; as text 202601... sorts before 202603...
    // at the sixth character. The strict comparison also rules out two migrations with the same
    // version.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].version(), list[i].version()) << list[i].name;
}

// These are the workspace_folders columns that are NOT NULL without a default, apart from id,
// which SQLite assigns. The VALUES lists below follow this order, with the folder id first and the
// parent fifth.
constexpr const char* kFolderCols =
    "(folder_id, workspace_id, refreshed, name, parent, version, created, modified, restricted, dmca, locked)";

// Row a has the container w as its parent and is accepted; row b names itself and is refused. The
// three steps go through insert, update and upsert, and each relies on what the one before left
// behind: a single row a, named A, with parent w.
TEST_F(SchemaTest, SelfParentedFolderWritesAreSkippedWholly) {
    // A batch insert keeps the other rows; the self-parented one is skipped without an error.
    exec(std::string("INSERT INTO workspace_folders ") + kFolderCols +
         " VALUES ('a', 'w', 'r', 'A', 'w', 'v', 'c', 'm', 0, 0, 0), ('b', 'w', 'r', 'B', 'b', 'v', 'c', 'm', 0, 0, 0)");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_folders"), 1);
    // An update that would make a folder its own parent leaves every column as it was.
    exec("UPDATE workspace_folders SET parent = 'a', name = 'renamed' WHERE folder_id = 'a'");
    // Name and parent are read together to show that the whole update was dropped. If only the
    // parent had been protected, the result would be "renamed/w".
    EXPECT_EQ(text("SELECT name || '/' || parent FROM workspace_folders WHERE folder_id = 'a'"), "A/w");
    // An upsert of a self-parented folder is skipped as a whole.
    exec(std::string("INSERT INTO workspace_folders ") + kFolderCols +
         " VALUES ('a', 'w', 'r', 'X', 'a', 'v', 'c', 'm', 0, 0, 0) ON CONFLICT(folder_id) DO UPDATE SET name = excluded.name");
    // The stored row still has parent w, and the DO UPDATE part would set only the name. So the
    // skip comes from the row offered for insertion, whose parent is its own id; without it the
    // name would now be X.
    EXPECT_EQ(text("SELECT name FROM workspace_folders WHERE folder_id = 'a'"), "A");
}

TEST_F(SchemaTest, KeysAndChecksRefuseDuplicates) {
    // The required columns without a default, plus the nullable server_file_id. Leaving out the
    // others lets the same rows serve for the check of defaults further down.
    const char* file_cols =
        "(file_id, workspace_id, refreshed, name, parent, version, created, modified, size, hash, hash_algo, mimetype, "
        "mimecategory, restricted, dmca, locked, server_file_id)";
    // server is pasted in as SQL, so the caller passes either NULL or a literal with its own
    // quotes, as in "'s1'"; id and container are quoted here. The result is returned instead of
    // asserted because some of the inserts are meant to fail.
    auto insert_file = [&](const std::string& table, const std::string& id, const std::string& container,
                           const std::string& server) {
        std::string cols = file_cols;
        // 12 is the length of "workspace_id". The share table differs from the workspace table in
        // this one name, so the rest of the column list and the values can be reused.
        if (table == "share_files") cols.replace(cols.find("workspace_id"), 12, "share_id");
        return conn().exec("INSERT INTO " + table + " " + cols + " VALUES ('" + id + "', '" + container +
                           "', 'r', 'n', 'p', 'v', 'c', 'm', 1, 'h', 'a', 't', 'c', 0, 0, 0, " + server + ")");
    };
    // f1 and f2 sit in the same container, both without a server id, and must coexist: only actual
    // server ids have to be unique.
    EXPECT_TRUE(insert_file("workspace_files", "f1", "w1", "NULL"));
    EXPECT_TRUE(insert_file("workspace_files", "f2", "w1", "NULL"));
    EXPECT_TRUE(insert_file("workspace_files", "f3", "w1", "'s1'"));
    EXPECT_FALSE(insert_file("workspace_files", "f4", "w1", "'s1'"));   // server id taken
    EXPECT_FALSE(insert_file("workspace_files", "f1", "w2", "NULL"));   // file_id is table-wide
    EXPECT_TRUE(insert_file("share_files", "f9", "s", "'s1'"));         // other table
    // Defaults of a file row written with the listed columns only.
    EXPECT_EQ(text("SELECT node_type || change_seq || seen_in_listing || '[' || pending_hash || ']' || pending_size "
                   "FROM workspace_files WHERE file_id = 'f1'"),
              "file00[]0");
    EXPECT_FALSE(conn().exec("INSERT INTO file_history (node_kind, local_id, change_type, origin, change_data, created) "
                             "VALUES ('note', 'x', 1, 1, '{}', 'c')"));
    exec("INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) "
         "VALUES ('workspace', 'w', 'n', 'file', 't')");
    // Same container and node with another kind and time. The unique index covers only container
    // type, container id and node id, so a node has one tombstone whatever its kind.
    EXPECT_FALSE(conn().exec("INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) "
                             "VALUES ('workspace', 'w', 'n', 'folder', 't2')"));
    exec("INSERT INTO sweep_vetoes (container_id, node_id, node_name, first_vetoed_at, last_vetoed_at) "
         "VALUES ('c', 'n', 'x', 't', 't')");
    // The key is container and node; the different name 'y' does not make it a new row.
    EXPECT_FALSE(conn().exec("INSERT INTO sweep_vetoes (container_id, node_id, node_name, first_vetoed_at, last_vetoed_at) "
                             "VALUES ('c', 'n', 'y', 't', 't')"));
}

// SQLite by default applies foreign keys only on connections that switch them on, so this test
// depends on the connection's setup as well as on the cascade in the table definition.
TEST_F(SchemaTest, DeletingAnUploadJobCascadesToItsChunks) {
    exec("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, created_at, updated_at) "
         "VALUES ('f', '/t', '{}', 'c', 'u')");
    // job_id 1 relies on the job above being the first row in upload_jobs, which gets id 1.
    exec("INSERT INTO upload_chunks (job_id, chunk_order, offset_bytes, size_bytes, updated_at) VALUES (1, 1, 0, 4, 'u')");
    // The offset differs but the chunk order is the same, and (job_id, chunk_order) is the unique
    // pair.
    EXPECT_FALSE(conn().exec(
        "INSERT INTO upload_chunks (job_id, chunk_order, offset_bytes, size_bytes, updated_at) VALUES (1, 1, 4, 4, 'u')"));
    exec("DELETE FROM upload_jobs WHERE id = 1");
    // Counts the whole table: it held exactly one chunk before the delete, as the second insert
    // was refused.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks"), 0);
}

}  // namespace
}  // namespace quilta::db::testing
