// Storing one listed folder's files and folders: what each stored state and listing leave in
// the rows, the change records, the history, the counters and the sync anchor.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/log.hpp"
#include "db/helpers/settings.hpp"
#include "db/transaction.hpp"
#include "json/time.hpp"
#include "sync/node_sync/persist.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using stored::PlaceholderOpSink;
using stored::drain_placeholder_op_sink;
using namespace std::chrono_literals;
using storage::ListedFile;
using storage::ListedFolder;

// The refreshed stamp the batches here write and the zero point of the test clock, so at(0s) is
// this very instant. A row whose refreshed reads kStamp was stamped by the batch under test.
const std::string kStamp = "2027-01-15T08:00:00+00:00";
// One hour before kStamp. Setup rows carry it, so an expected value that still ends in kOldStamp
// proves the batch left the row's stamp alone.
const std::string kOldStamp = "2027-01-15T07:00:00+00:00";
// Turns an offset into a wall time around kStamp: at(-299s) is 07:55:01 on the same day. The parse
// result is dereferenced without a check, so kStamp has to stay a well-formed RFC 3339 time.
db::WallTime at(std::chrono::seconds offset) { return parse_rfc3339(kStamp)->time_point().value() + offset; }

// The defaults here (version 1, size 10, hash h1, the same dates) mirror the values in file_row.
// Listing file("F1", "a.txt") over file_row("F1", "a.txt") is therefore the no-change case, and a
// test alters just the one value it is about. Change both functions together.
ListedFile file(std::string id, std::string name, std::int64_t size = 10, std::string hash = "h1") {
    ListedFile f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.version = "1";
    f.created = "2026-01-01 00:00:00";
    f.modified = "2026-01-01 00:00:00";
    f.size = size;
    f.hash = std::move(hash);
    f.hash_algo = "sha256";
    f.mimetype = "text/plain";
    f.mimecategory = "text";
    return f;
}

// Mirrors folder_row in the same way, with no size or hash. The parent is not part of the listed
// folder; it comes from the batch.
ListedFolder folder(std::string id, std::string name) {
    ListedFolder f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.version = "1";
    f.created = "2026-01-01 00:00:00";
    f.modified = "2026-01-01 00:00:00";
    return f;
}

// A stored file row as a listing of `file(id, name)` under W1's root would have left it.
std::string file_row(const std::string& file_id, const std::string& name, const std::string& extra_cols = "",
                     const std::string& extra_vals = "", const std::string& server = "") {
    // The row gets change_seq 7 while the anchor starts at 41, so a 7 read back means the batch
    // gave the row no new sequence number and a 42 means it did. extra_cols and extra_vals are
    // pasted in as they are and must begin with a comma. server is raw SQL too: pass NULL, or an
    // id with its own quotes; left empty, it becomes the quoted file_id.
    return "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size,"
           " hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, node_type, server_file_id, change_seq" +
           extra_cols + ") VALUES ('" + file_id + "', 'W1', '" + kOldStamp + "', '" + name +
           "', 'W1', '1', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 10, 'h1', 'sha256', 'text/plain', 'text', 0, 0,"
           " 0, 'file', " + (server.empty() ? "'" + file_id + "'" : server) + ", 7" + extra_vals + ")";
}

std::string folder_row(const std::string& folder_id, const std::string& name, const std::string& parent = "W1",
                       const std::string& server = "") {
    // Also starts at change_seq 7, and server is raw SQL here as well: NULL gives a folder that
    // has no server id yet. A parent of W1 puts the folder directly under the root.
    return "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified,"
           " restricted, dmca, locked, server_folder_id, change_seq) VALUES ('" + folder_id + "', 'W1', '" + kOldStamp +
           "', '" + name + "', '" + parent + "', '1', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 0, 0, 0, " +
           (server.empty() ? "'" + folder_id + "'" : server) + ", 7)";
}

// The same statement on the share tables, share S1 standing where workspace W1 stood.
std::string on_share(std::string sql) {
    // Plain text replacement, applied in this order: workspace_files becomes share_files and
    // workspace_id becomes share_id, then the quoted container id and container type follow. The
    // single quotes in the patterns keep a W1 inside a longer text from being hit. The search goes
    // on after the inserted text, so a replacement is not scanned again.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"workspace_", "share_"}, {"'W1'", "'S1'"},
                                   {"'workspace'", "'share'"}})
        for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) sql.replace(at, from.size(), to);
    return sql;
}

// Queues a local change for a file node of W1. The status matters to the cases: a rename that is
// already pushed still shields the local name, and an active delete is also what the
// queued_deletes count picks up.
std::string job(const std::string& node, const std::string& type, const std::string& status = "active") {
    return "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, payload_json, "
           "status_category, created_at, updated_at) VALUES ('" + type + "', 'workspace', 'W1', 'file', '" + node +
           "', '{}', '" + status + "', 'x', 'x')";
}

// One row of a file table: the state before, the listing, and what must be found afterwards. The
// setup is written for the workspace tables and rewritten for a share run, but the queries in rows
// run as written, so share cases have to name the share tables themselves.
struct FileCase {
    const char* name;
    std::vector<std::string> setup;
    std::vector<ListedFile> listed;
    // Moves the batch's clock only. The stamp written to refreshed stays kStamp, which is why the
    // case an hour on still expects kStamp there.
    std::chrono::seconds now;
    std::vector<FileChange> changes;
    // (query, expected first column as text, "<null>" for NULL)
    std::vector<std::pair<std::string, std::string>> rows;
    // In these cases changed counts rows that took a new change_seq, written counts rows stored
    // with new values, and refreshed counts rows where nothing but the stamp moved. A flag change
    // is 0, 1, 0: written, but with change_seq still 7.
    std::uint64_t changed, written, refreshed;
    // How far the batch moves the sync anchor: 0 or 1 in these tables, since the rows of one batch
    // share a step.
    std::int64_t anchor_delta;
    std::int64_t history;  // file_history rows after the batch
    // Active delete jobs after the batch, counting those the setup inserted. That is why the
    // pending delete case expects 1, while the empty-file cases expect 0 to show that the batch
    // queued none.
    std::int64_t queued_deletes = 0;
};

// The folder counterpart of FileCase. It has no counters, but it adds the parent the listing was
// made under and a log line to look for.
struct FolderCase {
    const char* name;
    std::vector<std::string> setup;
    std::vector<ListedFolder> listed;
    // Handed to the batch as it stands. Unlike the setup it is not rewritten for shares, so a
    // share case under the root must say S1.
    std::string parent;
    std::vector<FolderChange> changes;
    std::vector<std::pair<std::string, std::string>> rows;
    std::int64_t anchor_delta;
    // Text that must occur in the captured log; a null pointer means the log is not checked.
    const char* logged = nullptr;
};

// Holds what a batch needs besides its listing. The counters in stats add up over calls, so a test
// that checks them twice has to go through fresh() in between. The tests put nothing into pending
// themselves; queued local changes are set up as mutation_jobs rows.
class PersistTest : public db::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Starting at 41 makes the first anchor step land on 42, the number the expected
        // change_seq values are built on. fresh() comes through here as well, so each case of a
        // table starts from the same anchor.
        exec("INSERT INTO settings (key, value) VALUES ('sync_anchor', '41')");
    }
    Result<PersistedFiles> files(std::vector<ListedFile> listed, std::chrono::seconds now = 0s, std::string parent = "W1") {
        // now reaches the batch as its clock alone, next to the fixed kStamp. That lets a case age
        // a zero_since mark without altering the stamp it expects in refreshed.
        ListedBatch batch{"W1", parent, kStamp, pending, stats, at(now)};
        return persist_workspace_files(conn(), batch, listed);
    }
    Result<PersistedFolders> folders(std::vector<ListedFolder> listed, std::string parent = "W1") {
        ListedBatch batch{"W1", parent, kStamp, pending, stats, at(0s)};
        return persist_workspace_folders(conn(), batch, listed);
    }
    // The share batches as the share emitters run them: the files inside the caller's transaction.
    Result<PersistedFiles> share_files(std::vector<ListedFile> listed, std::chrono::seconds now = 0s, std::string parent = "S1") {
        ListedBatch batch{"S1", parent, kStamp, pending, stats, at(now)};
        // persist_share_files does not begin a transaction of its own, so this helper supplies
        // one. A test that wants to see the batch inside a transaction it controls must call the
        // function directly.
        return db::run_immediate_transaction(conn(), [&](db::DbConnection& c) { return persist_share_files(c, batch, listed); });
    }
    Result<PersistedFolders> share_folders(std::vector<ListedFolder> listed, std::string parent = "S1") {
        ListedBatch batch{"S1", parent, kStamp, pending, stats, at(0s)};
        return persist_share_folders(conn(), batch, listed);
    }
    std::int64_t anchor() { return static_cast<std::int64_t>(db::read_sync_anchor(conn())); }
    // Every statement the connection runs from now on, as written.
    void trace_statements() {
        statements.clear();
        // The callback gets the fixture as its context pointer and appends to statements, so
        // recording goes on until the connection is closed. Tests clear the list between the parts
        // they want to tell apart.
        sqlite3_trace_v2(conn().db().getHandle(), SQLITE_TRACE_STMT,
                         [](unsigned, void* self, void*, void* sql) {
                             // Trigger programs come as "-- name" lines of the statement that fired them.
                             const std::string text(static_cast<const char*>(sql));
                             // Without this filter, the lines for trigger programs would stand
                             // among the recorded statements and could upset the counts.
                             if (text.rfind("--", 0) != 0) static_cast<PersistTest*>(self)->statements.push_back(text);
                             return 0;
                         },
                         this);
    }
    // The column list of the one statement that begins with `prefix`, names unquoted.
    std::string columns_of(const std::string& prefix) {
        std::vector<std::string> found;
        // Works on a copy, so the recorded text keeps its backquotes for count_of. The prefix has
        // to end with the opening parenthesis; what lies between it and the first closing one is
        // the column list.
        for (auto st : statements) {
            std::erase(st, '`');
            if (st.rfind(prefix, 0) == 0) found.push_back(st.substr(prefix.size(), st.find(')') - prefix.size()));
        }
        // Two matching statements would make the answer ambiguous, so that fails the test as well
        // as none. EXPECT is used because a function that returns a value cannot use ASSERT; with
        // no match the result is an empty string.
        EXPECT_EQ(found.size(), 1u) << prefix;
        return found.empty() ? "" : found.front();
    }
    std::size_t count_of(const std::string& text) {
        // Compares whole statements, not prefixes: BEGIN IMMEDIATE is counted when the recorded
        // text is exactly that.
        return static_cast<std::size_t>(std::count(statements.begin(), statements.end(), text));
    }
    // A new database file for the next case of a table.
    void fresh() {
        // The old database is torn down before its files are removed, and SetUp runs last so that
        // it builds the new one and seeds the anchor again.
        TearDown();
        // The -wal and -shm companions must go with the main file: a write-ahead log left behind
        // could be taken for the new database's own. Removing a file that does not exist is no
        // error.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir.path / (std::string("sync_v1.db") + suffix));
        // Counters and log lines from the case before would otherwise be counted against the next
        // one.
        stats = {};
        capture.clear();
        SetUp();
    }

    // Each case on a fresh database; `share` runs it on the share tables, its setup rewritten.
    void run_file_cases(const std::vector<FileCase>& cases, bool share) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fresh();
            // Only the setup is translated for shares. It runs as raw SQL before the batch, so
            // rows can be put into states that a listing would not produce.
            for (const auto& sql : c.setup) exec(share ? on_share(sql) : sql);
            // Read after the setup, so the difference taken below belongs to the batch alone.
            const auto before = anchor();
            auto out = share ? share_files(c.listed, c.now) : files(c.listed, c.now);
            // A failed ASSERT returns from this function, so the remaining cases of the table are
            // not run; the EXPECT checks below let the loop go on.
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(out->changes, c.changes);
            EXPECT_FALSE(out->row_lost);
            for (const auto& [sql, expected] : c.rows) EXPECT_EQ(text(sql), expected) << sql;
            EXPECT_EQ(stats.rows_changed, c.changed);
            EXPECT_EQ(stats.rows_written, c.written);
            EXPECT_EQ(stats.rows_refreshed, c.refreshed);
            EXPECT_EQ(anchor() - before, c.anchor_delta);
            // An absolute count rather than a difference, which works because the setup statements
            // leave the history empty.
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history"), c.history);
            // Guards against a batch that answers a file listed as empty by queueing its deletion
            // at the service. The container type is part of the filter, so a share run looks at
            // share jobs.
            EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM mutation_jobs WHERE mutation_type = 'delete' AND ") +
                             "status_category = 'active' AND container_type = '" + (share ? "share'" : "workspace'")),
                      c.queued_deletes);
        }
    }
    void run_folder_cases(const std::vector<FolderCase>& cases, bool share) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fresh();
            for (const auto& sql : c.setup) exec(share ? on_share(sql) : sql);
            const auto before = anchor();
            // The parent comes from the case, because several folder cases list under P1, or under
            // the folder itself to get a self-parented entry.
            auto out = share ? share_folders(c.listed, c.parent) : folders(c.listed, c.parent);
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(out->changes, c.changes);
            for (const auto& [sql, expected] : c.rows) EXPECT_EQ(text(sql), expected) << sql;
            EXPECT_EQ(anchor() - before, c.anchor_delta);
            if (c.logged) { EXPECT_TRUE(capture.contains(c.logged)) << c.logged; }
        }
    }

    mutations::PendingSet pending;
    NodeSyncStats stats;
    // Captures from the lowest level up, so a case can look for a line whatever level it is logged
    // at.
    log::Capture capture{log::Level::Trace};
    std::vector<std::string> statements;
};

// Changes a single flag and leaves name, parent and hash equal to the stored row.
ListedFile locked(ListedFile f) {
    f.locked = true;
    return f;
}
ListedFile with_lock_info(ListedFile f) {
    // The keys are out of order and the text has spaces, so the stored
    // {"a":{"b":null,"y":true},"z":1} shows both the sorting, at the inner level too, and the
    // compact form.
    f.lock_info = json::Json::parse(R"({"z": 1, "a": {"y": true, "b": null}})");
    return f;
}

// The queries join columns into one text, to be read piece by piece: 42W11 is change_seq 42,
// parent W1, seen_in_listing 1; 17 is locked 1 with change_seq 7; h27 is hash h2 with change_seq
// 7; 142 is version 1 with change_seq 42.
TEST_F(PersistTest, FileCases) {
    // The column half of file_row's extra pair, with the leading comma it needs; the cases pass
    // the matching value beside it.
    const std::string zero = ", zero_since";
    // With the temp rows, all three share hash h1: temp_1 was refreshed at 07:00, temp_2 and
    // temp_3 at 07:30, so temp_2 wins by its lower id. In the empty-file cases the hash decides
    // the report: size 0 with hash h1 over a stored h1 gives no Updated, although size drops from
    // 10, while an empty hash over h1 does. A pending rename moves the stamp and the seen mark but
    // none of the counters.
    const std::vector<FileCase> cases{
        {"new file", {}, {file("F1", "a.txt")}, 0s, {{FileChange::Added{"F1"}}},
         {{"SELECT change_seq || parent || seen_in_listing FROM workspace_files WHERE file_id = 'F1'", "42W11"}},
         1, 1, 0, 1, 1},
        {"unchanged", {file_row("F1", "a.txt")}, {file("F1", "a.txt")}, 0s, {},
         {{"SELECT refreshed || change_seq FROM workspace_files", kStamp + "7"}}, 0, 0, 1, 0, 0},
        {"only a flag changed", {file_row("F1", "a.txt")}, {locked(file("F1", "a.txt"))}, 0s, {},
         {{"SELECT locked || change_seq FROM workspace_files", "17"}}, 0, 1, 0, 0, 0},
        {"lock_info written sorted and compact", {file_row("F1", "a.txt")}, {with_lock_info(file("F1", "a.txt"))}, 0s, {},
         {{"SELECT lock_info FROM workspace_files", R"({"a":{"b":null,"y":true},"z":1})"}}, 0, 1, 0, 0, 0},
        {"absent lock_info keeps the stored one",
         {file_row("F1", "a.txt", ", lock_info", ", '{\"k\":1}'")}, {file("F1", "a.txt")}, 0s, {},
         {{"SELECT lock_info FROM workspace_files", R"({"k":1})"}}, 0, 1, 0, 0, 0},
        {"content changed in place", {file_row("F1", "a.txt")}, {file("F1", "a.txt", 10, "h2")}, 0s,
         {{FileChange::Updated{"F1"}}}, {{"SELECT hash || change_seq FROM workspace_files", "h27"}}, 0, 1, 0, 0, 0},
        {"stored version 0 reports no update",
         {file_row("F1", "a.txt"), "UPDATE workspace_files SET version = '0'"}, {file("F1", "a.txt", 10, "h2")}, 0s, {},
         {{"SELECT version || change_seq FROM workspace_files", "142"}}, 1, 1, 0, 1, 0},
        {"remote rename", {file_row("F1", "old.txt")}, {file("F1", "new.txt")}, 0s,
         {{FileChange::PathChanged{"F1", "W1", "old.txt", false}}},
         {{"SELECT name || change_seq FROM workspace_files", "new.txt42"},
          {"SELECT operation_type || old_file_name || file_name FROM transfer_history", "renameold.txtnew.txt"}},
         1, 1, 0, 1, 1},
        {"remote move records no history",
         {folder_row("D1", "dir"), file_row("F1", "a.txt"), "UPDATE workspace_files SET parent = 'D1'"},
         {file("F1", "a.txt")}, 0s, {{FileChange::PathChanged{"F1", "D1", "a.txt", false}}},
         {{"SELECT parent FROM workspace_files", "W1"}, {"SELECT COUNT(*) FROM transfer_history", "0"}}, 1, 1, 0, 1, 0},
        {"pending rename keeps the local name", {file_row("F1", "local.txt"), job("F1", "rename", "pushed")},
         {file("F1", "server.txt")}, 0s, {},
         {{"SELECT name || refreshed || seen_in_listing FROM workspace_files", "local.txt" + kStamp + "1"}}, 0, 0, 0, 0, 0},
        {"pending delete keeps an unstored node out", {job("F1", "delete")}, {file("F1", "a.txt")}, 0s, {},
         {{"SELECT COUNT(*) FROM workspace_files", "0"}}, 0, 0, 0, 0, 0, 1},
        {"pre-flagged row is not touched",
         {file_row("F1", "a.txt", ", missing_since", ", '0001-01-01T00:00:00+00:00'")}, {file("F1", "b.txt")}, 0s, {},
         {{"SELECT name || refreshed || seen_in_listing FROM workspace_files", "a.txt" + kOldStamp + "0"}}, 0, 0, 0, 0, 0},
        {"tombstone of 299 s keeps the node out",
         {"INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) VALUES ('workspace', 'W1', 'F1', 'file', '" +
          db::micros_z(at(-299s)) + "')"},
         {file("F1", "a.txt")}, 0s, {}, {{"SELECT COUNT(*) FROM workspace_files", "0"}}, 0, 0, 0, 0, 0},
        {"temp row adopted by hash",
         {file_row("temp_1", "a.txt", "", "", "NULL")}, {file("F1", "a.txt")}, 0s, {},
         {{"SELECT file_id || server_file_id FROM workspace_files", "temp_1F1"}}, 0, 1, 0, 0, 0},
        {"two temp rows by hash: the newest refreshed, then the lowest id",
         {file_row("temp_1", "a.txt", "", "", "NULL"), file_row("temp_2", "a.txt", "", "", "NULL"),
          file_row("temp_3", "a.txt", "", "", "NULL"), "UPDATE workspace_files SET refreshed = '2027-01-15T07:30:00+00:00' "
                                                     "WHERE file_id IN ('temp_2', 'temp_3')"},
         {file("F1", "a.txt")}, 0s, {},
         {{"SELECT file_id FROM workspace_files WHERE server_file_id = 'F1'", "temp_2"}}, 0, 1, 0, 0, 0},
        {"two temp rows without hash: new row beside them",
         {file_row("temp_1", "a.txt", "", "", "NULL"), file_row("temp_2", "a.txt", "", "", "NULL")},
         {file("F1", "a.txt", 10, "")}, 0s, {{FileChange::Added{"F1"}}},
         {{"SELECT COUNT(*) FROM workspace_files WHERE server_file_id IS NULL", "2"}}, 1, 1, 0, 1, 1},
        {"first empty listing marks zero_since", {}, {file("F1", "e.txt", 0, "")}, 0s, {{FileChange::Added{"F1"}}},
         {{"SELECT zero_since FROM workspace_files", kStamp}}, 1, 1, 0, 1, 1},
        {"empty 299 s: written", {file_row("F1", "e.txt", zero, ", '" + kStamp + "'")}, {file("F1", "e.txt", 0, "")}, 299s,
         {{FileChange::Updated{"F1"}}}, {{"SELECT zero_since FROM workspace_files", kStamp}}, 0, 1, 0, 0, 0, 0},
        {"empty 300 s and an hour on: written, nothing deleted at the service",
         {file_row("F1", "e.txt", zero, ", '" + kStamp + "'")}, {file("F1", "e.txt", 0, "h1")}, 3600s, {},
         {{"SELECT size || zero_since || refreshed FROM workspace_files", "0" + kStamp + kStamp}}, 0, 1, 0, 0, 0, 0},
        {"unparseable zero_since never deletes",
         {file_row("F1", "e.txt", zero, ", 'yesterday'")}, {file("F1", "e.txt", 0, "")}, 3000s,
         {{FileChange::Updated{"F1"}}}, {{"SELECT zero_since FROM workspace_files", "yesterday"}}, 0, 1, 0, 0, 0, 0},
        {"content after an empty listing clears zero_since",
         {file_row("F1", "e.txt", zero, ", '" + kOldStamp + "'")}, {file("F1", "e.txt")}, 0s, {},
         {{"SELECT zero_since FROM workspace_files", "<null>"}}, 0, 1, 0, 0, 0, 0},
        {"local content waiting to upload keeps its hash",
         {file_row("F1", "e.txt", zero + ", pending_hash", ", '" + kOldStamp + "', 'p1'")}, {file("F1", "e.txt", 0, "h1")},
         4000s, {}, {{"SELECT pending_hash || refreshed FROM workspace_files", "p1" + kStamp}}, 0, 1, 0, 0, 0, 0},
    };
    run_file_cases(cases, false);
}

// A listing that shows bytes this client placed or is placing over the file (between an upload's
// placement and its settling, or an earlier edit while a later one is queued) shows no change
// made elsewhere: the row takes the listed hash, and nothing is refreshed. Bytes of an upload
// that failed, or of another file's upload, are someone else's.
TEST_F(PersistTest, ContentThisClientPlacedIsNoRemoteChange) {
    // Both table sets go through the same five cases, so the two file batches cannot drift apart
    // in this rule.
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "share" : "workspace");
        const auto upload = [&](const std::string& file_id, const std::string& status) {
            // Doubled braces are fmt's escape for single ones; for W1 the target reads
            // {"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"F1"}}. The container is chosen
            // here because on_share would miss the capitalised key and the W1 in double quotes.
            // The hash is h2, the one the cases list.
            return fmt::format("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, created_at, "
                               "updated_at, pending_hash) VALUES ('a.txt', '/s/x', '{{\"{}\":{{\"{}\":\"{}\",\"file_id\":\"{}\"}}}}', "
                               "'{}', 'c', 'u', 'h2')",
                               share ? "ReplaceInShare" : "ReplaceInWorkspace", share ? "share_id" : "workspace_id",
                               share ? "S1" : "W1", file_id, status);
        };
        // The runner does not rewrite the result queries, so the table name has to be picked for
        // each run.
        const std::string table = share ? "share_files" : "workspace_files";
        // In all five cases the stored h1 gives way to the listed h2 with one write and no anchor
        // step. What differs is whether Updated is reported: it is left out for an active or
        // retrying upload of F1 and for the row's own pending hash. That stamp is H2 in capitals,
        // so the comparison must ignore case, and it stays on the row, giving h2H2.
        const std::vector<FileCase> cases{
            {"a live upload's bytes", {file_row("F1", "a.txt"), upload("F1", "active")}, {file("F1", "a.txt", 10, "h2")}, 0s, {},
             {{"SELECT hash FROM " + table, "h2"}}, 0, 1, 0, 0, 0},
            {"a retrying upload's bytes", {file_row("F1", "a.txt"), upload("F1", "retrying")}, {file("F1", "a.txt", 10, "h2")}, 0s,
             {}, {{"SELECT hash FROM " + table, "h2"}}, 0, 1, 0, 0, 0},
            {"the row's own pending stamp", {file_row("F1", "a.txt", ", pending_hash", ", 'H2'")}, {file("F1", "a.txt", 10, "h2")},
             0s, {}, {{"SELECT hash || pending_hash FROM " + table, "h2H2"}}, 0, 1, 0, 0, 0},
            {"a failed upload's bytes", {file_row("F1", "a.txt"), upload("F1", "failed")}, {file("F1", "a.txt", 10, "h2")}, 0s,
             {{FileChange::Updated{"F1"}}}, {{"SELECT hash FROM " + table, "h2"}}, 0, 1, 0, 0, 0},
            {"another file's upload", {file_row("F1", "a.txt"), upload("F9", "active")}, {file("F1", "a.txt", 10, "h2")}, 0s,
             {{FileChange::Updated{"F1"}}}, {{"SELECT hash FROM " + table, "h2"}}, 0, 1, 0, 0, 0},
        };
        run_file_cases(cases, share);
    }
}

// Fills a field that the batch is expected to drop, so the test can tell dropped from never
// listed.
ListedFile with_metadata(ListedFile f) {
    f.metadata = json::Json::parse(R"({"creator": {"id": "u1", "name": "Ada"}})");
    return f;
}

// What no part of the program reads of a listed file is not stored: a new row has no MIME members
// and no metadata, and a row that holds them from before is not written again for them alone.
TEST_F(PersistTest, TheMimeMembersAndMetadataAreNotKept) {
    auto out = files({with_metadata(file("F1", "a.txt"))});
    ASSERT_TRUE(out) << out.error().message;
    // Joining a NULL with || makes the whole text NULL, so the MIME columns must be empty strings
    // for this to match, and metadata, which is NULL, needs the coalesce.
    EXPECT_EQ(text("SELECT mimetype || '|' || mimecategory || '|' || coalesce(metadata, '<none>') FROM workspace_files"),
              "||<none>");

    fresh();
    // The stored row still has MIME values and its own metadata, and the listing brings different
    // metadata. Neither difference may lead to a write.
    exec(file_row("F1", "a.txt", ", metadata", ", '{\"k\":1}'"));
    out = files({with_metadata(file("F1", "a.txt"))});
    ASSERT_TRUE(out) << out.error().message;
    // Counted as refreshed and not as written: only the stamp moves, and the old text/plain stays
    // in place.
    EXPECT_EQ(stats.rows_refreshed, 1u);
    EXPECT_EQ(stats.rows_written, 0u);
    EXPECT_EQ(text("SELECT mimetype || refreshed FROM workspace_files"), "text/plain" + kStamp);
}

// A container's first walk stores the account as it stood: its new files and folders get no
// created entry in the history, while what it finds changed about a stored node still does.
// A container's first walk records each node it brings as created, as any later walk does: the
// history shows where every item came from.
TEST_F(PersistTest, AFirstWalkRecordsACreatedEntryForEachNewNode) {
    // F1 is stored under another name, so the listing below renames it, while F2 and D1 are new.
    exec(file_row("F1", "old.txt"));
    ListedBatch batch{"W1", "W1", kStamp, pending, stats, at(0s)};
    auto stored = persist_workspace_files(conn(), batch, std::vector<ListedFile>{file("F1", "new.txt"), file("F2", "b.txt")});
    ASSERT_TRUE(stored) << stored.error().message;
    auto folders = persist_workspace_folders(conn(), batch, std::vector<ListedFolder>{folder("D1", "dir")});
    ASSERT_TRUE(folders) << folders.error().message;
    EXPECT_EQ(stored->changes, (std::vector<FileChange>{{FileChange::PathChanged{"F1", "W1", "old.txt", false}},
                                                        {FileChange::Added{"F2"}}}));
    EXPECT_EQ(folders->changes, (std::vector<FolderChange>{{FolderChange::Added{"D1"}}}));
    // The inner ORDER BY fixes the order in which group_concat meets the rows, giving D1, F1, F2.
    // A rename entry has no reason, and the coalesce turns that NULL into a dash so that it does
    // not blank the whole entry.
    EXPECT_EQ(text("SELECT group_concat(local_id || ':' || json_extract(change_data, '$.kind') || ':' || "
                   "coalesce(json_extract(change_data, '$.reason'), '-'), ' ') FROM (SELECT * FROM file_history ORDER BY local_id)"),
              "D1:created:remote_add F1:renamed:- F2:created:remote_add");
}

TEST_F(PersistTest, ThreeChangedRowsShareOneAnchorStep) {
    // Three additions move the anchor from 41 to 42 and all three rows carry 42. A step for each
    // row would have ended at 44.
    auto out = files({file("F1", "a"), file("F2", "b"), file("F3", "c")});
    ASSERT_TRUE(out);
    EXPECT_EQ(anchor(), 42);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE change_seq = 42"), 3);
}

TEST_F(PersistTest, AFailingUpsertLosesOnlyItsRowAndIsReported) {
    // RAISE(ABORT) undoes the one failing statement and leaves the transaction open, so F1 before
    // it and F3 after it can still be committed.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON workspace_files WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto out = files({file("F1", "a"), file("F2", "bad"), file("F3", "c")});
    ASSERT_TRUE(out) << out.error().message;
    // The call as a whole succeeds; row_lost is how the caller learns that the listing was not
    // stored completely.
    EXPECT_TRUE(out->row_lost);
    EXPECT_EQ(out->changes, (std::vector<FileChange>{{FileChange::Added{"F1"}}, {FileChange::Added{"F3"}}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 2);
    EXPECT_TRUE(capture.contains("Failed to insert/update file"));
}

TEST_F(PersistTest, BatchWideFailuresRollEverythingBack) {
    // The batch's new rows carry their seen mark; a row it only refreshes is marked at its end.
    const std::vector<std::pair<const char*, std::string>> faults{
        {"seen marking", "CREATE TRIGGER refuse BEFORE UPDATE OF seen_in_listing ON workspace_files BEGIN "
                         "SELECT RAISE(ABORT, 'forced'); END"},
        {"anchor bump", "CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'forced'); END"},
    };
    for (const auto& [name, trigger] : faults) {
        SCOPED_TRACE(name);
        fresh();
        exec(file_row("F0", "kept.txt"));
        // Created last, after the anchor has been seeded and F0 inserted, so the fault meets
        // nothing but the batch.
        exec(trigger);
        auto out = files({file("F0", "kept.txt"), file("F1", "a"), file("F2", "b")});
        ASSERT_FALSE(out);
        // F0 alone is left, with its old stamp and no seen mark: the refresh made before the fault
        // is undone together with the new rows.
        EXPECT_EQ(text("SELECT group_concat(file_id || refreshed || seen_in_listing) FROM workspace_files"),
                  "F0" + kOldStamp + "0");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history"), 0);
        EXPECT_EQ(anchor(), 41);
        // A transaction left open would make the next batch on this connection fail at its BEGIN.
        EXPECT_FALSE(conn().in_transaction());
    }
}

TEST_F(PersistTest, AnUnreadableParentAbortsTheBatch) {
    // With the table gone, looking up D9 is a database error and not merely a parent that was not
    // found. The root would not do here, so the test lists under another folder id.
    exec("DROP TABLE workspace_folders");
    auto out = files({file("F1", "a")}, 0s, "D9");
    ASSERT_FALSE(out);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 0);
}

TEST_F(PersistTest, EmptyBatchOpensAndCommitsOnly) {
    // A stored file that an empty listing does not name must keep its old stamp and stay unmarked.
    exec(file_row("F1", "a"));
    auto out = files({});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->changes.empty());
    EXPECT_EQ(text("SELECT refreshed || seen_in_listing FROM workspace_files"), kOldStamp + "0");
    EXPECT_EQ(stats.rows_written + stats.rows_refreshed + stats.rows_changed, 0u);
}

// A flat folder of 130,000 files is stored in pieces, each committed on its own: right after a
// commit, with rows still to come, another connection that does not wait at all gets its write
// in. At the end every file is stored and seen in the listing, with its history row and an Add.
TEST_F(PersistTest, AnotherWriterGetsInWhileAHugeFolderIsStored) {
    exec("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1)");
    exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
         "intelligence, user_status, org_domain) VALUES ('W1', 'r', 'f', 'Design', 'p', 'p', 0, 'joined', 'acme.example')");
    // A flat folder of several pieces: what the other writer meets is the same at any size.
    constexpr int kFiles = 5 * static_cast<int>(kRowsPerStoredChunk);
    storage::FolderListing listing;
    for (int i = 0; i < kFiles; ++i) listing.files.push_back(file("F" + std::to_string(i), "f" + std::to_string(i) + ".txt"));
    // A second connection to the same database file together with what it saw. stored_when_written
    // stays at -1 until its write succeeds, so a writer that never got in also fails the checks
    // below.
    struct Other {
        SQLite::Database db;
        int attempts = 0, written = 0;
        std::int64_t stored_when_written = -1;
    } other{SQLite::Database((dir.path / "sync_v1.db").string(), SQLite::OPEN_READWRITE)};
    // With no waiting time, a locked database refuses the write at once, so success means that the
    // write lock really was free at that moment.
    other.db.exec("PRAGMA busy_timeout = 0");
    // Called after each commit of the storing connection, once its write lock is released.
    sqlite3_wal_hook(
        conn().db().getHandle(),
        [](void* self, sqlite3*, const char*, int) {
            auto& o = *static_cast<Other*>(self);
            // One successful write is enough; the commits after it are let through without another
            // try.
            if (o.written > 0) return SQLITE_OK;
            // Counted through the second connection, which sees committed rows only.
            SQLite::Statement count(o.db, "SELECT COUNT(*) FROM workspace_files");
            const std::int64_t stored = count.executeStep() ? count.getColumn(0).getInt64() : 0;
            // Commits made before the first file rows are in prove nothing about getting in
            // between pieces, so they are not counted as attempts.
            if (stored == 0) return SQLITE_OK;
            ++o.attempts;
            // tryExec hands back the result code. A locked database therefore leaves written at 0,
            // and the next commit tries again and raises attempts.
            if (o.db.tryExec("INSERT INTO settings (key, value) VALUES ('other_writer', 'in')") == SQLITE_OK) {
                ++o.written;
                o.stored_when_written = stored;
            }
            // Any other code would make the statement that caused the commit report an error, and
            // the store under test would fail because of the hook.
            return SQLITE_OK;
        },
        &other);
    PlaceholderOpSink sink;
    const ListedBatch batch{"W1", "W1", kStamp, pending, stats, at(0s)};
    auto stored = store_workspace_listing(conn(), batch, listing, sink);
    // The connection belongs to the fixture and outlives other, so the hook is removed before its
    // context pointer goes stale.
    sqlite3_wal_hook(conn().db().getHandle(), nullptr, nullptr);

    ASSERT_TRUE(stored) << stored.error().message;
    // Exactly one attempt together with one write means the very first try, right after a commit,
    // got in.
    EXPECT_EQ(other.attempts, 1);
    EXPECT_EQ(other.written, 1);
    EXPECT_GT(other.stored_when_written, 0);
    // Fewer rows than kFiles at the time of the write shows that it fell between two pieces and
    // not after the last one.
    EXPECT_LT(other.stored_when_written, kFiles) << "the other writer only got in once every row was stored";
    EXPECT_EQ(drain_placeholder_op_sink(sink).size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE seen_in_listing = 1 AND refreshed = '" + kStamp + "'"), kFiles);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history"), kFiles);
    EXPECT_EQ(stats.rows_written, static_cast<std::uint64_t>(kFiles));
}

TEST_F(PersistTest, FolderCases) {
    // A folder move writes a moved entry to the file history, which a file move does not;
    // transfer_history gets a row for a rename alone, even when the folder moved as well. The
    // self-parented case lists D1 under D1: the parent falls back to W1, which is what the row
    // already holds, so no change is reported and the anchor stays. The text 71 is change_seq 7
    // and seen_in_listing 1.
    const std::vector<FolderCase> cases{
        {"new folders under the root", {}, {folder("D1", "a"), folder("D2", "b")}, "W1",
         {{FolderChange::Added{"D1"}}, {FolderChange::Added{"D2"}}},
         {{"SELECT group_concat(parent || change_seq) FROM workspace_folders", "W142,W142"},
          {"SELECT COUNT(*) FROM file_history", "2"}},
         1},
        {"unchanged", {folder_row("D1", "a")}, {folder("D1", "a")}, "W1", {},
         {{"SELECT refreshed || change_seq || seen_in_listing FROM workspace_folders", kStamp + "71"}}, 0},
        {"remote rename and move", {folder_row("P1", "p"), folder_row("D1", "old")}, {folder("D1", "new")}, "P1",
         {{FolderChange::PathChanged{"D1", "W1", "old"}}},
         {{"SELECT name || parent FROM workspace_folders WHERE folder_id = 'D1'", "newP1"},
          {"SELECT json_extract(change_data, '$.kind') FROM file_history", "renamed_and_moved"},
          {"SELECT operation_type FROM transfer_history", "rename"}},
         1, "Workspace folder name/parent changed"},
        {"remote move only", {folder_row("P1", "p"), folder_row("D1", "d")}, {folder("D1", "d")}, "P1",
         {{FolderChange::PathChanged{"D1", "W1", "d"}}},
         {{"SELECT json_extract(change_data, '$.kind') FROM file_history", "moved"},
          {"SELECT COUNT(*) FROM transfer_history", "0"}},
         1},
        {"sentinel folder skipped", {folder_row("D1", "a"), "UPDATE workspace_folders SET missing_since = '0001-01-01T00:00:00+00:00'"},
         {folder("D1", "b")}, "W1", {}, {{"SELECT name || refreshed FROM workspace_folders", "a" + kOldStamp}}, 0,
         "persist: skipping re-add of delete-event-flagged folder (stale listing still returns it)"},
        {"one temp folder adopted", {folder_row("temp_9", "a", "W1", "NULL")}, {folder("D1", "a")}, "W1", {},
         {{"SELECT folder_id || server_folder_id FROM workspace_folders", "temp_9D1"},
          {"SELECT COUNT(*) FROM file_history", "0"}},
         0},
        {"self-parented folder re-rooted", {folder_row("D1", "d", "W1")}, {folder("D1", "d")}, "D1",
         {}, {{"SELECT parent FROM workspace_folders", "W1"}}, 0,
         "Refusing to persist self-parented workspace folder; re-rooting to workspace root"},
    };
    run_folder_cases(cases, false);
}

// The share batches keep the workspace rules; these cases show where the share twin differs or
// has a statement of its own.
TEST_F(PersistTest, ShareFileCases) {
    const std::string zero = ", zero_since";
    // S1S1421 reads as share S1, parent S1, change_seq 42, seen 1. The tempX1 case is there for
    // the underscore: in an SQL LIKE pattern it matches any character, so an unescaped temp_
    // pattern would adopt that row, while the expected result is a new row beside it.
    const std::vector<FileCase> cases{
        {"new file under the share root", {}, {file("F1", "a.txt")}, 0s, {{FileChange::Added{"F1"}}},
         {{"SELECT share_id || parent || change_seq || seen_in_listing FROM share_files", "S1S1421"}}, 1, 1, 0, 1, 1},
        {"content after an empty listing clears zero_since",
         {file_row("F1", "e.txt", zero, ", '" + kOldStamp + "'")}, {file("F1", "e.txt")}, 0s, {},
         {{"SELECT zero_since FROM share_files", "<null>"}}, 0, 1, 0, 0, 0},
        {"absent lock_info keeps the stored one", {file_row("F1", "a.txt", ", lock_info", ", '{\"k\":1}'")},
         {locked(file("F1", "a.txt"))}, 0s, {}, {{"SELECT lock_info || locked FROM share_files", R"({"k":1}1)"}}, 0, 1, 0, 0, 0},
        {"a move gives a path change and no history",
         {folder_row("D1", "dir"), file_row("F1", "a.txt"), "UPDATE workspace_files SET parent = 'D1'"},
         {file("F1", "a.txt")}, 0s, {{FileChange::PathChanged{"F1", "D1", "a.txt", false}}},
         {{"SELECT parent FROM share_files", "S1"}, {"SELECT COUNT(*) FROM transfer_history", "0"}}, 1, 1, 0, 1, 0},
        {"two temp rows by hash: the newest refreshed, then the lowest id",
         {file_row("temp_1", "a.txt", "", "", "NULL"), file_row("temp_2", "a.txt", "", "", "NULL"),
          file_row("temp_3", "a.txt", "", "", "NULL"),
          "UPDATE workspace_files SET refreshed = '2027-01-15T07:30:00+00:00' WHERE file_id IN ('temp_2', 'temp_3')"},
         {file("F1", "a.txt")}, 0s, {}, {{"SELECT file_id FROM share_files WHERE server_file_id = 'F1'", "temp_2"}}, 0, 1, 0, 0, 0},
        {"an id that only looks temporary is not adopted", {file_row("tempX1", "a.txt", "", "", "NULL")},
         {file("F1", "a.txt")}, 0s, {{FileChange::Added{"F1"}}},
         {{"SELECT COUNT(*) FROM share_files WHERE server_file_id IS NULL", "1"}}, 1, 1, 0, 1, 1},
        {"empty 300 s and an hour on: written, nothing deleted at the service",
         {file_row("F1", "e.txt", zero, ", '" + kStamp + "'")}, {file("F1", "e.txt", 0, "h1")}, 3600s, {},
         {{"SELECT size || zero_since || refreshed FROM share_files", "0" + kStamp + kStamp}}, 0, 1, 0, 0, 0, 0},
        {"local content waiting to upload keeps its hash",
         {file_row("F1", "e.txt", zero + ", pending_hash", ", '" + kOldStamp + "', 'p1'")}, {file("F1", "e.txt", 0, "h1")},
         4000s, {}, {{"SELECT pending_hash || refreshed FROM share_files", "p1" + kStamp}}, 0, 1, 0, 0, 0, 0},
    };
    run_file_cases(cases, true);
}

TEST_F(PersistTest, ShareFolderCases) {
    // The parent a batch is listed under and the parent a change reports are written as S1 here,
    // while the setup keeps W1 and is rewritten. Thus folder_row("D1", "d") is stored under S1,
    // and listing it under P1 reports S1 as the old parent.
    const std::vector<FolderCase> cases{
        {"new folder under the share root", {}, {folder("D1", "a")}, "S1", {{FolderChange::Added{"D1"}}},
         {{"SELECT parent || change_seq || seen_in_listing FROM share_folders", "S1421"}}, 1},
        {"a move records a moved entry and no rename", {folder_row("P1", "p"), folder_row("D1", "d")}, {folder("D1", "d")}, "P1",
         {{FolderChange::PathChanged{"D1", "S1", "d"}}},
         {{"SELECT json_extract(change_data, '$.kind') FROM file_history", "moved"},
          {"SELECT COUNT(*) FROM transfer_history", "0"}},
         1, "Share folder name/parent changed"},
        {"one temp folder adopted", {folder_row("temp_9", "a", "W1", "NULL")}, {folder("D1", "a")}, "S1", {},
         {{"SELECT folder_id || server_folder_id FROM share_folders", "temp_9D1"}}, 0},
        {"self-parented folder re-rooted", {folder_row("D1", "d", "W1")}, {folder("D1", "d")}, "D1", {},
         {{"SELECT parent FROM share_folders", "S1"}}, 0, "Refusing to persist self-parented share folder; re-rooting to share root"},
    };
    run_folder_cases(cases, true);
}

TEST_F(PersistTest, AFlaggedShareFolderIsSkippedWithoutALogLine) {
    // This test does not go through the case runner, so it translates the setup row itself.
    exec(on_share(folder_row("D1", "a")));
    exec("UPDATE share_folders SET missing_since = '0001-01-01T00:00:00+00:00'");
    auto out = share_folders({folder("D1", "b")});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->changes.empty());
    EXPECT_EQ(text("SELECT name || refreshed FROM share_folders"), "a" + kOldStamp);
    // Looks for a part of the line that the workspace batch logs for the same state; the row is
    // skipped here too, but silently.
    EXPECT_FALSE(capture.contains("skipping re-add"));
}

// The file batch writes inside its caller's transaction; the folder batch opens its own.
TEST_F(PersistTest, ShareFileBatchOpensNoTransactionAndTheFolderBatchDoes) {
    trace_statements();
    // The batch is built by hand because the share_files helper would open a transaction and hide
    // whether the function does.
    ListedBatch batch{"S1", "S1", kStamp, pending, stats, at(0s)};
    ASSERT_TRUE(conn().exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(persist_share_files(conn(), batch, std::vector<ListedFile>{file("F1", "a.txt")}));
    // Rolling back must take the row away again. If the function had committed by itself, the row
    // would still be there.
    ASSERT_TRUE(conn().exec("ROLLBACK"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM share_files"), 0) << "the rolled-back caller's transaction held the row";
    // The one recorded BEGIN is the test's own; a second would have come from the batch.
    EXPECT_EQ(count_of("BEGIN IMMEDIATE"), 1u);

    // Cleared so that the next counts cover the folder batch alone, which has to show one BEGIN
    // and one COMMIT.
    statements.clear();
    ASSERT_TRUE(share_folders({folder("D1", "a")}));
    EXPECT_EQ(count_of("BEGIN IMMEDIATE"), 1u);
    EXPECT_EQ(count_of("COMMIT"), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM share_folders"), 1);
}

TEST_F(PersistTest, ShareUpsertsNameOnlyThePresentColumns) {
    // Tracing starts before the batch, because the column names are read from the text of the
    // INSERT it runs.
    trace_statements();
    ASSERT_TRUE(share_folders({folder("D1", "a")}));
    // The twelve columns a folder always has, and its server id; none of the absent optional ones.
    EXPECT_EQ(columns_of("INSERT INTO share_folders ("),
              "folder_id, share_id, refreshed, name, parent, version, created, modified, restricted, dmca, locked, "
              "server_folder_id, change_seq");
    // Each n stands for a column left NULL; without the coalesce a single NULL would turn the
    // whole joined text into NULL.
    EXPECT_EQ(text("SELECT coalesce(is_share_root, 'n') || coalesce(share_id_field, 'n') || coalesce(lock_info, 'n') || "
                   "coalesce(missing_since, 'n') || seen_in_listing FROM share_folders"),
              "nnnn1");

    // Stored optional values stay when a later listing leaves them out.
    exec("UPDATE share_folders SET is_share_root = 1, share_id_field = 'SX', lock_info = '{\"k\":1}'");
    statements.clear();
    ASSERT_TRUE(share_folders({folder("D1", "renamed")}));
    EXPECT_EQ(text("SELECT name || is_share_root || share_id_field || lock_info FROM share_folders"), R"(renamed1SX{"k":1})");

    // A file's absent zero_since is named and bound as NULL.
    statements.clear();
    // zero_since is treated differently from the other optional columns because an absent value
    // has to clear the stored one, as when content follows an empty listing. Leaving lock_info out
    // of the list is what keeps its stored value.
    ASSERT_TRUE(share_files({file("F1", "a.txt")}));
    const auto columns = columns_of("INSERT INTO share_files (");
    EXPECT_NE(columns.find("zero_since"), std::string::npos) << columns;
    EXPECT_EQ(columns.find("lock_info"), std::string::npos) << columns;
    EXPECT_EQ(columns.find("metadata"), std::string::npos) << columns;
}

TEST_F(PersistTest, ShareTouchFindsARowByEitherId) {
    // The row has local id temp_1 and server id F1. The server id is passed with its own quotes,
    // since file_row pastes that argument in as SQL.
    exec(on_share(file_row("temp_1", "a.txt", "", "", "'F1'")));
    // The two stamps differ, so the second case cannot pass on what the first one wrote.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases{
        {"by its local id", "temp_1", "2027-02-01T00:00:00+00:00"},
        {"by its server id", "F1", "2027-02-02T00:00:00+00:00"},
    };
    for (const auto& [name, id, stamp] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(refresh_share_file(conn(), id, stamp));
        EXPECT_EQ(text("SELECT refreshed FROM share_files"), stamp);
    }
    // An id that matches no row still counts as success: the result tells that the statement ran,
    // not that a row was found.
    EXPECT_TRUE(refresh_share_file(conn(), "nobody", "2027-03-01T00:00:00+00:00"));
    // The row keeps the stamp of the second case, and change_seq is still 7, so a touch does not
    // mark the row as changed.
    EXPECT_EQ(text("SELECT refreshed || name || change_seq FROM share_files"), "2027-02-02T00:00:00+00:00a.txt7");
}

}  // namespace
}  // namespace quilta::sync::testing
