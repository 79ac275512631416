// Staged copies becoming queued uploads: the size check, the delete-resurrection guard, the base
// and pending content, and the rename suffix.
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/upload/upload_rows.hpp"
#include "upload/insert.hpp"

namespace quilta::upload::testing {
namespace {

namespace fs = std::filesystem;
using T = UploadTarget;
using namespace std::chrono_literals;

// 2030-03-17T17:46:40 UTC plus a fraction that ends in zeros, which shows that stored times keep
// all nine digits. Passing it in fixes the tombstone ages to the second.
const db::WallTime kNow = db::WallTime(std::chrono::seconds(1'900'000'000)) + 123456700ns;

class InsertTest : public db::testing::DbTest {
protected:
    // The unnamed stream closes at the end of its statement, so the bytes are in the file before
    // the path is returned. Staging a name again replaces its content.
    std::string staged(const std::string& name, const std::string& content = "hello") {
        const auto path = (dir.path / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Flattens a result to one string, with | between columns and a line break between rows. NULL
    // reads as <null> to set it apart from empty text: "||p9" is two empty columns, then p9.
    std::string rows(const std::string& sql) {
        std::string out;
        SQLite::Statement q(conn().db(), sql);
        while (q.executeStep()) {
            if (!out.empty()) out += "\n";
            for (int c = 0; c < q.getColumnCount(); ++c) out += (c ? "|" : "") + (q.getColumn(c).isNull() ? std::string("<null>") : q.getColumn(c).getString());
        }
        return out;
    }
    // Only the status category varies between cases; state_json stays Pending. The node type is
    // folder even for n1, so the retrying case expects a replace to be stopped by node id whatever
    // type the row gives.
    void mutation(const std::string& type, const std::string& node, const std::string& status) {
        exec("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, payload_json, "
             "state_json, status_category, created_at, updated_at) VALUES ('" + type + "', 'workspace', 'C1', 'folder', '" +
             node + "', '{}', '\"Pending\"', '" + status + "', 'c', 'u')");
    }
    // The server id is derived from the row id, so the row F1 can also be named as srv-F1.
    void folder_row(const std::string& id, const std::string& missing_since) {
        exec("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified, "
             "restricted, dmca, locked, server_folder_id, missing_since) VALUES ('" + id + "', 'C1', 'r', 'F', 'root', 'v', "
             "'c', 'm', 0, 0, 0, 'srv-" + id + "', '" + missing_since + "')");
    }
};

// Each case plants one marker and then tries one insert. A refusal must show in four places: the
// returned false, no job row, the staged copy gone and the log line. An accepted insert must show
// the opposite in each.
TEST_F(InsertTest, TheGuardSkipsTargetsBeingDeletedAndRemovesTheirCopy) {
    const T add{T::AddToWorkspace{"C1", "F1"}};
    const T replace{T::ReplaceInWorkspace{"C1", "n1"}};
    const T add_by_server_id{T::AddToWorkspace{"C1", "srv-F1"}};
    const std::string skip = "Skipping upload job: target node is marked deleted (delete-resurrection guard)";
    // A delete or transfer blocks while active, pushed, paused or retrying, but not once failed,
    // and a rename does not block. A tombstone blocks at 299 s and no longer at 301 s. A
    // missing_since in year 1 marks a row as being deleted, while an ordinary date does not.
    const struct {
        const char* name;
        std::function<void()> setup;
        T target;
        bool inserted;
    } cases[] = {
        {"delete active", [&] { mutation("delete", "F1", "active"); }, add, false},
        {"transfer pushed", [&] { mutation("transfer", "F1", "pushed"); }, add, false},
        {"delete paused", [&] { mutation("delete", "F1", "paused"); }, add, false},
        {"delete retrying", [&] { mutation("delete", "n1", "retrying"); }, replace, false},
        {"delete failed", [&] { mutation("delete", "F1", "failed"); }, add, true},
        {"rename active", [&] { mutation("rename", "F1", "active"); }, add, true},
        {"tombstone 299 s", [&] { db::record_node_tombstone(conn(), {"workspace", "C1", "n1"}, "file", kNow - 299s); }, replace, false},
        {"tombstone 301 s", [&] { db::record_node_tombstone(conn(), {"workspace", "C1", "n1"}, "file", kNow - 301s); }, replace, true},
        {"pre-flag by id", [&] { folder_row("F1", "0001-01-01T00:00:00+00:00"); }, add, false},
        {"pre-flag by server id", [&] { folder_row("F1", "0001-01-01T00:00:00+00:00"); }, add_by_server_id, false},
        {"ordinary missing", [&] { folder_row("F1", "2026-01-01T00:00:00+00:00"); }, add, true},
        {"file pre-flag", [&] {
             // The row is keyed n1 but the target names srv-n1, so the file lookup has to match
             // server ids too.
             add_file_row(conn().db(), "workspace_files", "n1", "srv-n1");
             exec("UPDATE workspace_files SET missing_since = '0001-01-01T00:00:00+00:00'");
         }, T{T::ReplaceInWorkspace{"C1", "srv-n1"}}, false},
        {"other container", [&] { folder_row("F1", "0001-01-01T00:00:00+00:00"); }, T{T::AddToWorkspace{"C2", "F1"}}, true},
    };
    for (const auto& c : cases) {
        // Without this a marker from one case could block the next, and the job count could not be
        // read as 0 or 1.
        for (const char* t : {"mutation_jobs", "node_tombstones", "workspace_folders", "workspace_files", "upload_jobs"})
            exec(std::string("DELETE FROM ") + t);
        c.setup();
        // Staged again for each case, because a refused insert deletes the copy.
        const auto copy = staged("copy");
        log::Capture capture;
        auto r = insert_upload_job(conn(), "a.txt", copy, c.target, std::nullopt, kNow);
        // Tests for an error only. A refusal is a successful result holding false, which the next
        // line compares.
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.inserted) << c.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), c.inserted ? 1 : 0) << c.name;
        EXPECT_EQ(fs::exists(copy), c.inserted) << c.name;
        EXPECT_EQ(capture.contains(skip), !c.inserted) << c.name;
        if (!c.inserted) {
            // The skip message has to be the last line logged. A target with a parent folder is an
            // add and logs "create"; a replace has none and logs "update".
            const auto line = capture.lines().back();
            EXPECT_NE(line.find(c.target.parent_folder_id() ? R"("action":"create")" : R"("action":"update")"), std::string::npos) << line;
            EXPECT_NE(line.find(R"("instance_id":"C1")"), std::string::npos) << line;
        }
    }
}

// The checks before an insert fail open: if one cannot be carried out, it logs a warning and the
// upload is still queued. Only a failure to store the job itself is an error.
TEST_F(InsertTest, TheStagedCopyIsCheckedAndFailedGuardChecksProceed) {
    const T add{T::AddToShare{"S1", "F1"}};
    const auto empty = staged("empty", "");
    log::Capture capture;
    // An empty file is a file like any other.
    EXPECT_EQ(insert_upload_job(conn(), "e.txt", empty, add, std::nullopt, kNow), true);
    EXPECT_TRUE(fs::exists(empty));

    EXPECT_EQ(insert_upload_job(conn(), "gone.txt", (dir.path / "gone").string(), add, std::nullopt, kNow), true);
    EXPECT_TRUE(capture.contains("Could not stat temp file before inserting upload job, proceeding anyway"));

    // The target is a share, so share_folders is the folder table to drop. With all three gone
    // each check fails in turn, and the exact list below also fixes their order.
    exec("DROP TABLE mutation_jobs");
    exec("DROP TABLE node_tombstones");
    exec("DROP TABLE share_folders");
    capture.clear();
    EXPECT_EQ(insert_upload_job(conn(), "b.txt", staged("b"), add, std::nullopt, kNow), true);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Upload delete-guard: mutation check failed, proceeding",
                                                             "Upload delete-guard: tombstone check failed, proceeding",
                                                             "Upload delete-guard: sentinel check failed, proceeding"}));
    // The empty file, the missing file and b.txt.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 3);

    // With no table to hold the job, the result is an error and not the false of a refusal.
    exec("DROP TABLE upload_jobs");
    EXPECT_FALSE(insert_upload_job(conn(), "c.txt", staged("c"), add, std::nullopt, kNow));
}

// The base is the row's pending hash if it has one, else its listed hash: with h and p0 the job
// starts from p0, with h alone from h. If neither is set, or no row matches the target, the base
// and its algorithm both stay empty and the job is queued all the same. New pending content is
// stamped on the matched row, and the listed hash is left alone.
TEST_F(InsertTest, RowsCarryTheBaseAndPendingContent) {
    const struct {
        const char* row_hash;
        const char* row_pending;
        const char* target;  // which id of n1 the target names
        bool with_pending;
        const char* job;     // base_hash|base_hash_algo|pending_hash
        const char* node;    // hash|pending_hash|pending_size of n1 afterwards
    } cases[] = {
        {"h", "p0", "n1", true, "p0|sha384|p9", "h|p9|7"},
        {"h", "", "srv-n1", false, "h|sha384|", "h||0"},
        {"", "", "n1", true, "||p9", "|p9|7"},
        {"h", "", "missing", true, "||p9", "h||0"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM workspace_files");
        exec("DELETE FROM upload_jobs");
        add_file_row(conn().db(), "workspace_files", "n1", "srv-n1");
        exec(std::string("UPDATE workspace_files SET hash = '") + c.row_hash + "', pending_hash = '" + c.row_pending + "'");
        const T target{T::ReplaceInWorkspace{"C1", c.target}};
        const auto pending = c.with_pending ? std::optional<PendingContent>({"p9", 7}) : std::nullopt;
        ASSERT_EQ(insert_upload_job(conn(), "a.txt", staged("a"), target, pending, kNow), true);
        EXPECT_EQ(rows("SELECT base_hash, base_hash_algo, pending_hash FROM upload_jobs"), c.job) << c.target;
        EXPECT_EQ(rows("SELECT hash, pending_hash, pending_size FROM workspace_files"), c.node) << c.target;
    }

    // An add stores its pending hash and stamps nothing.
    exec("DELETE FROM upload_jobs");
    exec("UPDATE workspace_files SET pending_hash = '', pending_size = 0");
    // The parent folder id equals the id of the file row n1, so an add that wrongly stamped a row
    // by id would show up in the last check.
    ASSERT_EQ(insert_upload_job(conn(), "new file.txt", staged("n"), T{T::AddToWorkspace{"C1", "n1"}}, PendingContent{"p9", 7}, kNow), true);
    // file_size is 0 although the copy holds 5 bytes and the pending content says 7, so neither is
    // stored there at insert. The session id is NULL, chunk orders start at 1 and the chunk size
    // is 4 * 1024 * 1024.
    EXPECT_EQ(rows("SELECT file_name, target_json, state_json, status_category, created_at, updated_at, base_hash, "
                   "base_hash_algo, pending_hash, file_size, api_session_id, max_retries, next_chunk_order, chunk_size "
                   "FROM upload_jobs"),
              "new file.txt|{\"AddToWorkspace\":{\"workspace_id\":\"C1\",\"parent_folder_id\":\"n1\"}}|\"Pending\"|active|"
              "2030-03-17T17:46:40.123456700+00:00|2030-03-17T17:46:40.123456700+00:00|||p9|0|<null>|5|1|4194304");
    EXPECT_EQ(rows("SELECT pending_hash, pending_size FROM workspace_files"), "|0");
}

// The suffix is a space and a bracketed number, with an optional sign, that ends the part before
// the last dot. The number must fit a signed 32-bit integer: 2147483647 is stripped, 2147483648 is
// kept.
TEST(RenameSuffix, IsStrippedOnlyWhenItIsAWholeNumberBeforeTheLastDot) {
    // "archive (1).tar.gz" splits into "archive (1).tar" and "gz", and "notes 1.5 (3)" into "notes
    // 1" and "5 (3)", so neither has a suffix where it counts. One call removes one suffix, and
    // "(3)" stays because no space comes before it.
    const std::pair<const char*, const char*> cases[] = {
        {"report (2).pdf", "report.pdf"},      {"report (2)", "report"},
        {"report (-7).txt", "report.txt"},     {"report (+7).txt", "report.txt"},
        {"report (x).pdf", "report (x).pdf"},  {"report ().pdf", "report ().pdf"},
        {"report (+).pdf", "report (+).pdf"},  {"report (2) final.pdf", "report (2) final.pdf"},
        {"archive (1).tar.gz", "archive (1).tar.gz"}, {"notes 1.5 (3)", "notes 1.5 (3)"},
        {"report (2147483647).pdf", "report.pdf"}, {"report (2147483648).pdf", "report (2147483648).pdf"},
        {"report (-2147483649).pdf", "report (-2147483649).pdf"}, {" (3).txt", ".txt"},
        {"a (1) (2).txt", "a (1).txt"},        {"été (4).txt", "été.txt"},
        {"(3)", "(3)"},                         {"", ""},
    };
    for (const auto& [name, stripped] : cases) EXPECT_EQ(strip_rename_suffix(name), stripped) << name;
}

}  // namespace
}  // namespace quilta::upload::testing
