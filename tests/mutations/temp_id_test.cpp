// Queued work following an absorbed folder row, a new folder deleted before its creation, and the
// clean-up of temporary rows nothing will finish.
#include <fstream>

#include <fmt/format.h>

#include "db/helpers/db_time.hpp"
#include "db/transaction.hpp"
#include "mutations/temp_id.hpp"
#include "upload/temp_uploads.hpp"
#include "tests/mutations/mutations_fixture.hpp"
#include "tests/upload/upload_rows.hpp"

namespace quilta::mutations::testing {
namespace {

using upload::testing::add_file_row;
using upload::testing::add_upload;

// Builds the target by plain concatenation, with nothing escaped, so the ids passed in must need
// no JSON escaping. The tests later compare stored targets with this text byte for byte, which
// makes the key order and the absence of spaces part of what they expect from a rewritten target.
std::string add_to_workspace(const std::string& parent) {
    return R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":")" + parent + R"("}})";
}
// The folder name is fixed to "n"; the parent and the temporary id are what the tests vary. As
// with the upload target, a re-pointed payload is compared with this exact text.
std::string mkdir_in(const std::string& parent, const std::string& temp_id) {
    return R"({"Mkdir":{"parent_id":")" + parent + R"(","name":"n","temp_id":")" + temp_id + R"("}})";
}

// Adds upload-side helpers to the mutation fixture. OrphanTempTest derives from it and uses the
// same staged files.
class TempIdTest : public MutationsTest {
protected:
    // Puts updated_at last on purpose of the checks: a row's text ends in "|u" while it still has
    // the time it was inserted with, and in the new time once it has been rewritten. Ordering by
    // id lets a test reach upload n at index n - 1.
    std::vector<std::string> targets() { return dump("SELECT id, target_json, updated_at FROM upload_jobs ORDER BY id"); }
    // Creates a real file, for tests that check whether a copy is still on disk. The stream is a
    // temporary that closes at the end of its statement, so the content is written before the path
    // is returned.
    std::string staged(const std::string& name) {
        auto p = dir.path / name;
        std::ofstream(p) << "content";
        return p.string();
    }
};

TEST_F(TempIdTest, AnAbsorbedFolderTakesItsUploadsAndPendingChildCreationsToTheSurvivor) {
    // The underscore matters: in a SQL LIKE pattern it stands for one arbitrary character, and
    // LIKE ignores ASCII case in SQLite. "tempXab" and "TEMP_AB" below would both match this id as
    // a pattern, so they catch a lookup that does not compare exactly.
    const std::string a = "temp_ab";
    // The nine uploads go into an empty table and get the ids 1 to 9 in this order. The checks
    // below rely on that, both in rows[id - 1] and in the literal ids 4 to 8.
    const auto pending = add_upload(conn().db(), add_to_workspace(a), "/s/1");
    // A completed upload and a failed one are re-pointed as well, so the status of an upload plays
    // no part in whether its target follows the surviving folder.
    const auto done = add_upload(conn().db(), R"({"AddToShare":{"share_id":"S1","parent_folder_id":"temp_ab"}})", "/s/2", "completed");
    const auto failed = add_upload(conn().db(), add_to_workspace(a), "/s/3", "failed");
    add_upload(conn().db(), add_to_workspace("temp_abc"), "/s/4");  // other folders, left alone
    add_upload(conn().db(), add_to_workspace("TEMP_AB"), "/s/5");
    add_upload(conn().db(), add_to_workspace("tempXab"), "/s/6");
    // Holds the same id, but as the file to replace and not as a parent folder, so it has to stay
    // as it is.
    add_upload(conn().db(), R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"temp_ab"}})", "/s/7");
    // Names the absorbed folder but has no workspace_id, so it is found by the lookup and then
    // cannot be parsed. The matching upload added after it proves that one bad target does not end
    // the loop.
    const auto broken = add_upload(conn().db(), R"({"AddToWorkspace":{"parent_folder_id":"temp_ab"}})", "/s/8");
    const auto last = add_upload(conn().db(), add_to_workspace(a), "/s/9");

    // Of the four child creations, this is the one still pending and active, and the one whose
    // parent may change. Those that are retrying, executing or pushed keep their payload, even
    // though it names the absorbed folder.
    const auto child = add_job("mkdir", "temp_c1", mkdir_in(a, "temp_c1"));
    add_job("mkdir", "temp_c2", mkdir_in(a, "temp_c2"), R"({"Retrying":{"last_error":"x","retry_count":1}})", "retrying");
    add_job("mkdir", "temp_c3", mkdir_in(a, "temp_c3"), "\"Executing\"", "active");
    add_job("mkdir", "temp_c4", mkdir_in(a, "temp_c4"), "\"Pushed\"", "pushed");
    // The next three jobs mention the folder as a move destination, as a transfer destination and
    // as the renamed node itself. Absorbing a folder rewrites none of them, which the comparison
    // with jobs_before confirms.
    add_job("move", "x", R"({"Move":{"old_parent_id":"root","new_parent_id":"temp_ab"}})");
    add_job("transfer", "y", R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"W2","dest_parent_id":"temp_ab"}})");
    add_job("rename", a, R"({"Rename":{"old_name":"a","new_name":"b"}})");
    const auto jobs_before = jobs();

    log::Capture capture;
    absorb_folder_row(conn(), a, "S9", t0);

    auto rows = targets();
    // This is t0 as it is stored in updated_at. Finding it at the end of a row shows that the
    // rewrite also stamped the job, not just its target.
    const std::string stamp = "|2026-04-06T10:15:30+00:00";
    EXPECT_EQ(rows[pending - 1], std::to_string(pending) + "|" + add_to_workspace("S9") + stamp);
    EXPECT_EQ(rows[done - 1], std::to_string(done) + R"(|{"AddToShare":{"share_id":"S1","parent_folder_id":"S9"}})" + stamp);
    EXPECT_EQ(rows[failed - 1], std::to_string(failed) + "|" + add_to_workspace("S9") + stamp);
    EXPECT_EQ(rows[last - 1], std::to_string(last) + "|" + add_to_workspace("S9") + stamp);
    // Checks the last two characters of the rows 4 to 8. The old "|u" means that no update reached
    // them, not even one that wrote the same target back with a new time.
    for (int id : {4, 5, 6, 7, 8}) EXPECT_EQ(rows[id - 1].substr(rows[id - 1].size() - 2), "|u") << rows[id - 1];
    // The four are the pending, completed, failed and last uploads; the unparseable one gives a
    // warning instead.
    EXPECT_EQ(lines_with(capture, "Re-pointed upload onto the surviving folder row").size(), 4u);
    auto warned = lines_with(capture, "Unparseable upload target while absorbing a folder row; leaving it alone");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("\"job_id\":" + std::to_string(broken)), std::string::npos);

    auto after = jobs();
    // Job ids start at 1 while the vector starts at 0, hence i + 1. For the re-pointed child the
    // whole row is spelled out: its parent becomes "S9", while temp_id, state and category stay as
    // they were.
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (static_cast<std::int32_t>(i + 1) == child)
            EXPECT_EQ(after[i], std::to_string(child) + "|mkdir|temp_c1|" + mkdir_in("S9", "temp_c1") + "|\"Pending\"|active|<null>");
        else
            EXPECT_EQ(after[i], jobs_before[i]);
    }
    auto repointed = lines_with(capture, "Re-pointed child mkdir onto the surviving folder row");
    ASSERT_EQ(repointed.size(), 1u);
    EXPECT_NE(repointed[0].find(R"("absorbed":"temp_ab","survivor":"S9")"), std::string::npos);
}

// The uploads of a staged copy and the uploads into a folder are found through an index, not
// by a scan of every upload, and by the exact name and folder: an id that merely contains the
// one looked for, differs in case or in place of a "_", or sits in another field is not it.
TEST_F(TempIdTest, UploadLookupsByStagedCopyAndByFolderMatchExactlyThroughAnIndex) {
    // The lookup by staged copy is given just "temp_f" and has to find this path through its file
    // name. The second row below has no directory at all and must be found too.
    const std::string staged = "/data/uploads/temp_f.tmp";
    struct Row {
        std::string target, path, category;
        bool by_copy, by_folder;  // found by the lookup of "temp_f"
    };
    // The fourth row separates the two lookups: a failed upload no longer counts for its staged
    // copy but still counts for its folder. The last two rows have the id in a directory name, in
    // workspace_id and file_id, and in text that is not JSON, and neither lookup may return them.
    const Row rows[] = {
        {add_to_workspace("temp_f"), staged, "active", true, true},
        {R"({"AddToShare":{"share_id":"S1","parent_folder_id":"temp_f"}})", "temp_f.tmp", "retrying", true, true},
        {add_to_workspace("temp_f"), staged, "paused", true, true},
        {add_to_workspace("temp_f"), staged, "failed", false, true},
        {add_to_workspace("xtemp_f"), "/data/uploads/xtemp_f.tmp", "active", false, false},
        {add_to_workspace("temp_fx"), "/data/uploads/temp_fx.tmp", "active", false, false},
        {add_to_workspace("TEMP_F"), "/data/uploads/TEMP_F.tmp", "active", false, false},
        {add_to_workspace("tempXf"), "/data/uploads/tempXf.tmp", "active", false, false},
        {R"({"ReplaceInWorkspace":{"workspace_id":"temp_f","file_id":"temp_f"}})", "/data/temp_f/other.tmp", "active", false, false},
        {"not json temp_f", "/data/uploads/temp_f.tmp/", "active", false, false},
    };
    // The expected ids are collected in insertion order and compared as vectors, so a lookup that
    // returned the right jobs in another order would fail as well.
    std::vector<std::int32_t> by_copy, by_folder;
    for (const auto& r : rows) {
        const auto id = add_upload(conn().db(), r.target, r.path, r.category);
        if (r.by_copy) by_copy.push_back(id);
        if (r.by_folder) by_folder.push_back(id);
    }
    // A failed lookup turns into an empty list. Both expected lists have entries, three by copy
    // and four by folder, so such a failure cannot pass as a match.
    auto ids = [](const Result<std::vector<db::UploadJob>>& jobs) {
        std::vector<std::int32_t> out;
        if (jobs)
            for (const auto& j : *jobs) out.push_back(j.id);
        return out;
    };
    // The query plan of each upload_jobs statement a lookup ran.
    auto plan_of = [&](std::vector<std::string> statements) {
        // Lets the statements the lookups really ran be explained, instead of a copy of their SQL
        // kept in the test that could drift from the code. Other statements are skipped, since
        // their plans say nothing about upload_jobs.
        std::string plan;
        for (const auto& sql : statements)
            if (sql.starts_with("SELECT") && sql.find("FROM upload_jobs") != std::string::npos)
                for (const auto& line : dump("EXPLAIN QUERY PLAN " + sql)) plan += line + "\n";
        return plan;
    };
    std::string copy_plan, folder_plan;
    {
        StatementFaults seen(conn().handle());
        // Statements are numbered from 0, so -1 matches none of them: the object records what runs
        // without making anything fail.
        seen.fail_at(-1);
        EXPECT_EQ(ids(upload::load_upload_jobs_for_temp_file(conn(), "temp_f")), by_copy);
        // The recording keeps growing over both lookups. The length at this point marks where the
        // first one ended, and what follows it in the later list belongs to the second. If the
        // first lookup ran two statements and the second one, entry 2 would be the second
        // lookup's.
        auto statements = seen.statements();
        EXPECT_EQ(ids(load_upload_jobs_referencing(conn(), "temp_f")), by_folder);
        // Copied before plan_of runs, because its EXPLAIN statements go through the same fixture
        // and must not end up in the list being explained.
        const auto all = seen.statements();
        copy_plan = plan_of(statements);
        folder_plan = plan_of({all.begin() + static_cast<std::ptrdiff_t>(statements.size()), all.end()});
    }
    EXPECT_NE(copy_plan.find("USING INDEX upload_jobs_staged_name_idx"), std::string::npos) << copy_plan;
    EXPECT_NE(folder_plan.find("USING INDEX upload_jobs_target_folder_idx"), std::string::npos) << folder_plan;
    // An unreadable target is still stored and rewritten as before.
    exec("UPDATE upload_jobs SET target_json = 'still not json' WHERE target_json LIKE 'not json%'");
}

// Separates "nothing found" from "could not look": an unknown folder gives a successful empty
// result, while an unreadable table gives an error. absorb_folder_row has no result to return, so
// its failure shows up in the log.
TEST_F(TempIdTest, TargetLookupsAndRewritesOfJobsThatAreNotThere) {
    add_upload(conn().db(), add_to_workspace("F1"), "/s/1");
    auto none = load_upload_jobs_referencing(conn(), "F2");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // No upload has the id 99. An update that touches no row still counts as success, so a caller
    // cannot learn from the result whether the job was there.
    EXPECT_TRUE(update_upload_target_json(conn(), 99, add_to_workspace("F3"), t0));
    // With the table renamed, statements that name upload_jobs fail outright, which gives a real
    // database error without a fault injector.
    exec("ALTER TABLE upload_jobs RENAME TO away");
    EXPECT_FALSE(load_upload_jobs_referencing(conn(), "F1"));
    log::Capture capture;
    absorb_folder_row(conn(), "F1", "F2", t0);
    EXPECT_TRUE(capture.contains("Failed to load uploads referencing an absorbed folder row"));
}

// The folder's own creations go whatever their state, here one failed and one executing, which
// gives the logged count of 2. Its rename and move jobs stay, and so does the creation of a
// sub-folder, although that payload names the deleted folder as parent.
TEST_F(TempIdTest, ADeletedNewFolderLosesItsCreationsAndTheUploadsIntoIt) {
    const std::string folder = "temp_f";
    add_job("mkdir", folder, mkdir_in("root", folder), R"({"Failed":{"reason":"x"}})", "failed");
    add_job("mkdir", folder, mkdir_in("root", folder), "\"Executing\"", "active");
    add_job("rename", folder, R"({"Rename":{"old_name":"a","new_name":"b"}})");
    add_job("move", folder, R"({"Move":{"old_parent_id":"root","new_parent_id":"p"}})");
    add_job("mkdir", "temp_g", mkdir_in(folder, "temp_g"));  // a sub-folder's own creation stays
    const auto copy = staged("temp_file1.txt");
    // A file row that has no service id and whose id is the name of the first upload's staged
    // copy. It has to disappear together with that upload, as the count of workspace_files checks
    // below.
    add_file_row(conn().db(), "workspace_files", "temp_file1", std::nullopt, folder);
    add_upload(conn().db(), add_to_workspace(folder), copy, "paused", "one.txt");
    // An upload with an empty path still gets its history entry, but adds nothing to the list of
    // files to delete.
    add_upload(conn().db(), add_to_workspace(folder), "", "failed", "two.txt");
    // This file does not exist on disk. Its path is handed back all the same, so
    // remove_staged_copies has to cope with a path that has no file behind it.
    add_upload(conn().db(), add_to_workspace(folder), (dir.path / "missing.txt").string(), "active", "three.txt");
    add_upload(conn().db(), add_to_workspace("temp_g"), staged("temp_sub.txt"), "active", "sub.txt");

    log::Capture capture;
    std::vector<std::filesystem::path> to_delete;
    // The call runs inside the transaction and only reports which copies to delete. The list lives
    // outside the lambda so that it outlasts the commit, and the files are removed after committed
    // has been checked.
    auto committed = db::run_immediate_transaction(conn(), [&](db::DbConnection& c) -> VoidResult {
        to_delete = cancel_pending_mkdir_for_deleted_folder(c, folder, t0);
        EXPECT_TRUE(std::filesystem::exists(copy)) << "nothing leaves the disk before the commit";
        return {};
    });
    ASSERT_TRUE(committed);
    remove_staged_copies(to_delete);

    EXPECT_EQ(to_delete, (std::vector<std::filesystem::path>{copy, dir.path / "missing.txt"}));
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(dump("SELECT mutation_type || ':' || node_id FROM mutation_jobs ORDER BY id"),
              (std::vector<std::string>{"rename:temp_f", "move:temp_f", "mkdir:temp_g"}));
    EXPECT_EQ(dump("SELECT file_name FROM upload_jobs"), std::vector<std::string>{"sub.txt"});
    // In SQL, joining text with NULL gives NULL. The expected strings therefore also show that
    // none of the four columns was left empty of a value, workspace_id included, which comes from
    // the upload's target.
    EXPECT_EQ(dump("SELECT file_name || ':' || status || ':' || error_message || ':' || workspace_id "
                   "FROM transfer_history ORDER BY id"),
              (std::vector<std::string>{"one.txt:failed:Parent folder deleted before upload could complete:W1",
                                        "two.txt:failed:Parent folder deleted before upload could complete:W1",
                                        "three.txt:failed:Parent folder deleted before upload could complete:W1"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 0);
    auto cancelled = lines_with(capture, "Cancelled pending mkdir for deleted folder");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_NE(cancelled[0].find(R"("local_folder_id":"temp_f","cancelled":2)"), std::string::npos);
}

// Fault: the copies were deleted inside the transaction, so a rollback brought the upload jobs
// back without their files. They go only after the commit now.
TEST_F(TempIdTest, ARolledBackDeletionKeepsTheCopiesAndTheJobs) {
    const auto copy = staged("temp_file1.txt");
    add_job("mkdir", "temp_f", mkdir_in("root", "temp_f"));
    add_upload(conn().db(), add_to_workspace("temp_f"), copy);
    const auto before_jobs = jobs();
    const auto before_uploads = targets();
    std::vector<std::filesystem::path> to_delete;
    auto rolled_back = db::run_immediate_transaction(conn(), [&](db::DbConnection& c) -> VoidResult {
        to_delete = cancel_pending_mkdir_for_deleted_folder(c, "temp_f", t0);
        // Returning an error makes run_immediate_transaction roll back after the cancellation
        // itself has succeeded.
        return fail("the folder's rows could not be removed");
    });
    ASSERT_FALSE(rolled_back);
    // The list is filled even though the transaction was undone. A caller must therefore look at
    // the transaction's result first and drop the list on failure, because the restored upload job
    // still needs this file.
    EXPECT_EQ(to_delete, std::vector<std::filesystem::path>{copy});
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(jobs(), before_jobs);
    EXPECT_EQ(targets(), before_uploads);
}

// Covers how the two halves depend on each other: refusing the delete of the creation does not
// keep the uploads from being retired, and failing to read the uploads does not bring the creation
// back.
TEST_F(TempIdTest, ACancellationGoesOnPastAFailingDeleteAndStopsAtAFailingLookup) {
    log::Capture capture;
    // With no job and no upload for the id, the call returns an empty list and logs nothing.
    EXPECT_TRUE(cancel_pending_mkdir_for_deleted_folder(conn(), "temp_none", t0).empty());
    EXPECT_TRUE(capture.lines().empty());

    add_job("mkdir", "temp_f", mkdir_in("root", "temp_f"));
    add_upload(conn().db(), add_to_workspace("temp_f"), "");
    // RAISE(ABORT) undoes the refused statement but leaves the connection usable. The delete on
    // mutation_jobs fails while statements on other tables go on working, so the job stays and the
    // upload goes.
    exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON mutation_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    cancel_pending_mkdir_for_deleted_folder(conn(), "temp_f", t0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 0);
    // The cancellation message is absent, as no creation was in fact removed.
    EXPECT_TRUE(capture.lines().empty());

    exec("DROP TRIGGER refuse");
    // The creation job refused above is still in the table, so just the upload has to be added
    // again for the second half.
    add_upload(conn().db(), add_to_workspace("temp_f"), "");
    exec("ALTER TABLE upload_jobs RENAME TO away");
    cancel_pending_mkdir_for_deleted_folder(conn(), "temp_f", t0);
    // The name is restored so that the count below can read the table; the upload is still in it
    // because the lookup that would have found it failed.
    exec("ALTER TABLE away RENAME TO upload_jobs");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
}

TEST_F(TempIdTest, AFailingStatementInsideTheCallersTransactionLeavesNothingBehind) {
    // Round n makes statement n of the call fail, starting at 0. The loop ends with the first
    // round in which no fault fired, which means n has gone past the last statement, so the test
    // keeps covering the whole call when statements are added to it.
    for (int n = 0;; ++n) {
        SCOPED_TRACE("statement " + std::to_string(n));
        exec("DELETE FROM mutation_jobs; DELETE FROM upload_jobs; DELETE FROM transfer_history; DELETE FROM workspace_files");
        add_job("mkdir", "temp_f", mkdir_in("root", "temp_f"));
        add_file_row(conn().db(), "workspace_files", "temp_a", std::nullopt, "temp_f");
        add_upload(conn().db(), add_to_workspace("temp_f"), "/s/temp_a.txt");
        add_upload(conn().db(), add_to_workspace("temp_f"), "/s/temp_b.txt");
        // UNION ALL keeps equal values apart. The counts here are 1, 2, 0 and 1, and a plain UNION
        // would fold the two ones together and hide which table had changed.
        const auto before = dump("SELECT COUNT(*) FROM mutation_jobs UNION ALL SELECT COUNT(*) FROM upload_jobs UNION ALL "
                                 "SELECT COUNT(*) FROM transfer_history UNION ALL SELECT COUNT(*) FROM workspace_files");
        // The test plays the caller and owns the transaction; the call under test has to work
        // inside it.
        exec("BEGIN IMMEDIATE");
        bool fired = false;
        std::vector<std::filesystem::path> staged_paths;
        {
            StatementFaults faults(conn().handle());
            faults.fail_at(n);
            staged_paths = cancel_pending_mkdir_for_deleted_folder(conn(), "temp_f", t0);
            // Read before the injector goes out of scope, which happens ahead of the ROLLBACK so
            // that the fault stays limited to the call itself.
            fired = faults.fired();
        }
        // Some failures may end the transaction on their own. Then there is nothing left to roll
        // back, and the upload rows are back, so a returned path would make the caller delete a
        // file that is still needed. If the transaction is still open, the test rolls it back.
        const bool committable = conn().in_transaction();
        if (committable) exec("ROLLBACK");
        else EXPECT_TRUE(staged_paths.empty()) << "a lost transaction gives no copies to delete";
        EXPECT_EQ(dump("SELECT COUNT(*) FROM mutation_jobs UNION ALL SELECT COUNT(*) FROM upload_jobs UNION ALL "
                       "SELECT COUNT(*) FROM transfer_history UNION ALL SELECT COUNT(*) FROM workspace_files"),
                  before);
        if (!fired) break;
    }
}

// Temporary folders and files left without anything that would ever give them a service id:
// merged onto their finalized twins, purged with the uploads into them, and never touched while
// their creation or upload is under way.
class OrphanTempTest : public TempIdTest {
protected:
    // A folder row of "workspace" or "share" folders; `server` is the service's id, if any.
    void folder(const std::string& kind, const std::string& id, const std::string& container, const std::string& parent,
                const std::string& name, const std::optional<std::string>& server = std::nullopt) {
        folder_on(conn(), kind, id, container, parent, name, server);
    }
    // Takes the connection as a parameter so that a folder can also be written through a second
    // connection, as the test with concurrent writes does. It returns void because ASSERT_TRUE
    // requires that.
    static void folder_on(db::DbConnection& c, const std::string& kind, const std::string& id,
                          const std::string& container, const std::string& parent, const std::string& name,
                          const std::optional<std::string>& server = std::nullopt) {
        // Chooses the columns that differ between the two tables. For "workspace" the container
        // goes into workspace_id and share_id is NULL; otherwise it goes into share_id and
        // share_id_field is NULL. The columns list name before parent, while the parameters have
        // parent first, so the argument order in the format call matters.
        const bool ws = kind == "workspace";
        const auto ok = c.exec(fmt::format(
            "INSERT INTO {}_folders (folder_id, {}, refreshed, name, parent, version, created, modified, restricted, "
            "dmca, locked, {}, server_folder_id) VALUES ('{}', '{}', 'r', '{}', '{}', 'v', 'c', 'm', 0, 0, 0, NULL, {})",
            kind, ws ? "workspace_id" : "share_id", ws ? "share_id" : "share_id_field", id, container, name, parent,
            server ? "'" + *server + "'" : "NULL"));
        ASSERT_TRUE(ok) << ok.error().message;
    }
    // The payload has "root" as parent whatever the folder's row says. Calls with the category
    // "failed" leave the state at "Pending", so the tests below also show that the category is
    // what marks a creation as given up.
    void mkdir_job(const std::string& node, const std::string& category, const std::string& state = "\"Pending\"") {
        add_job("mkdir", node, R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":")" + node + R"("}})", state, category);
    }
};

TEST_F(OrphanTempTest, OrphanedFoldersAreMergedOntoTheirTwinsOrPurgedAndLiveOnesAreLeftAlone) {
    // Creations under way, in every category but "failed": untouched however old.
    for (const auto& [id, category, state] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"temp_pend", "active", "\"Pending\""},
                                                                         {"temp_exec", "active", "\"Executing\""},
                                                                         {"temp_retr", "retrying", "\"Pending\""},
                                                                         {"temp_paus", "paused", "\"Pending\""},
                                                                         {"temp_push", "active", "\"Pushed\""}}) {
        folder("workspace", id, "W1", "root", id);
        mkdir_job(id, category, state);
        mkdir_job(id, "failed");  // an earlier failure of the same creation does not make it an orphan
    }
    // A failed creation with a twin and no upload: merged.
    folder("workspace", "F_twin", "W1", "root", "Docs", "srv-1");
    // A twin has the same container, parent and name, and has a service id. Merging moves what
    // lies under the temporary folder to the twin: temp_child and file-under both end up with the
    // parent F_twin.
    folder("workspace", "temp_tw", "W1", "root", "Docs");
    mkdir_job("temp_tw", "failed");
    folder("workspace", "temp_child", "W1", "temp_tw", "Inner", "srv-2");
    add_file_row(conn().db(), "workspace_files", "file-under", std::string("srv-3"), "temp_tw");
    // A twin but an upload into it: not merged; the purge retires the upload and deletes its copy.
    folder("workspace", "F_twin2", "W1", "root", "Plans", "srv-4");
    folder("workspace", "temp_up", "W1", "root", "Plans");
    mkdir_job("temp_up", "failed");
    const auto copy = staged("temp_file1.txt");
    add_upload(conn().db(), add_to_workspace("temp_up"), copy, "active", "one.txt");
    // Without a twin, without any job, and three false twins: purged.
    folder("workspace", "temp_alone", "W1", "root", "Alone");
    mkdir_job("temp_alone", "failed");
    folder("workspace", "temp_nojob", "W1", "root", "NoJob");
    // Each of the three pairs differs in one respect: "case" against "Case" in the name,
    // "elsewhere" against "root" in the parent, W2 against W1 in the container. Each difference
    // alone is enough to rule out a merge.
    folder("workspace", "F_case", "W1", "root", "case", "srv-5");
    folder("workspace", "temp_case", "W1", "root", "Case");
    folder("workspace", "F_par", "W1", "elsewhere", "Par", "srv-6");
    folder("workspace", "temp_par", "W1", "root", "Par");
    folder("workspace", "F_cont", "W2", "root", "Cont", "srv-7");
    folder("workspace", "temp_cont", "W1", "root", "Cont");
    // A service id makes it no candidate, whatever its jobs.
    folder("workspace", "temp_srv", "W1", "root", "Srv", "srv-8");
    mkdir_job("temp_srv", "failed");
    folder("share", "temp_sh", "S1", "root", "Shared");
    mkdir_job("temp_sh", "failed");

    log::Capture capture;
    // The merge has to come before the purge. temp_tw has just a failed creation, so a purge run
    // first would remove it, and what lies under it would not be moved to the twin.
    reconcile_orphaned_temp_folders(conn());
    purge_orphaned_temp_folders(conn(), t0);

    EXPECT_EQ(dump("SELECT folder_id || ':' || parent FROM workspace_folders ORDER BY folder_id"),
              (std::vector<std::string>{"F_case:root", "F_cont:root", "F_par:elsewhere", "F_twin:root", "F_twin2:root",
                                        "temp_child:F_twin", "temp_exec:root", "temp_paus:root", "temp_pend:root",
                                        "temp_push:root", "temp_retr:root", "temp_srv:root"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM share_folders"), 0);
    EXPECT_EQ(dump("SELECT parent FROM workspace_files"), std::vector<std::string>{"F_twin"});
    // Failed jobs are left out because the live folders were also given one each, which would
    // double their entries here.
    EXPECT_EQ(dump("SELECT node_id || ':' || status_category FROM mutation_jobs WHERE status_category <> 'failed' "
                   "ORDER BY node_id"),
              (std::vector<std::string>{"temp_exec:active", "temp_paus:paused", "temp_pend:active", "temp_push:active",
                                        "temp_retr:retrying"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs WHERE node_id IN ('temp_tw', 'temp_up', 'temp_alone', 'temp_sh')"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs WHERE node_id = 'temp_srv'"), 1);
    // Unlike cancel_pending_mkdir_for_deleted_folder, the purge gives back no paths: it removes
    // the staged copy itself.
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 0);
    EXPECT_EQ(dump("SELECT file_name || ':' || status || ':' || error_message FROM transfer_history"),
              std::vector<std::string>{"one.txt:failed:Parent folder was removed before upload could start"});

    auto merged = lines_with(capture, "Reconciled orphaned temp workspace folder onto finalized twin");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_NE(merged[0].find(R"("temp_id":"temp_tw","sibling_id":"F_twin")"), std::string::npos) << merged[0];
    ASSERT_EQ(lines_with(capture, "Reconciled orphaned temp folders onto finalized twins").size(), 1u);
    EXPECT_NE(lines_with(capture, "Reconciled orphaned temp folders onto finalized twins")[0].find(R"("count":1)"),
              std::string::npos);
    auto purging = lines_with(capture, "Purging orphaned temp folder rows and their mutation jobs");
    ASSERT_EQ(purging.size(), 1u);
    // The six are temp_up, temp_alone, temp_nojob, temp_case, temp_par and temp_cont; the one in a
    // share is temp_sh.
    EXPECT_NE(purging[0].find(R"("workspace_temp":6,"share_temp":1)"), std::string::npos) << purging[0];
    auto failed = lines_with(capture, "Failed orphaned upload jobs referencing purged temp folders");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"("failed_uploads":1)"), std::string::npos);
    auto purged = lines_with(capture, "Purged orphaned temp folders");
    ASSERT_EQ(purged.size(), 1u);
    // Three jobs for seven folders: temp_up, temp_alone and temp_sh had a failed creation, the
    // other four had none. The job of temp_tw is not counted here, as it went with the merge.
    EXPECT_NE(purged[0].find(R"("deleted_jobs":3,"deleted_ws_folders":6,"deleted_sh_folders":1)"), std::string::npos)
        << purged[0];

    // Nothing left to do: both steps are silent.
    capture.clear();
    reconcile_orphaned_temp_folders(conn());
    purge_orphaned_temp_folders(conn(), t0);
    EXPECT_TRUE(capture.lines().empty());
}

// Folders carried here by a transfer, holding a file whose change waits for the listing that gives
// it its service id, have no creation of their own and are no orphans; without such a change
// (none, or a failed one) they are.
TEST_F(OrphanTempTest, FoldersCarriedHereWithAFileWhoseChangeWaitsAreNoOrphans) {
    // Doubled braces are literal ones for fmt. For "Share", "share" and "temp_g" the result is
    // {"ReplaceInShare":{"share_id":"S1","file_id":"temp_g"}}. The container is compared through
    // std::string because comparing two char pointers would compare addresses.
    const auto replace = [](const char* word, const char* container, const char* file) {
        return fmt::format(R"({{"ReplaceIn{}":{{"{}_id":"{}","file_id":"{}"}}}})", word, container,
                           container == std::string("share") ? "S1" : "W1", file);
    };
    // This folder holds no file directly; the file sits one level down in temp_sub. Both must
    // survive, so the protection has to climb from the file's folder to the folders above it.
    folder("workspace", "temp_carried", "W1", "W1", "P");
    folder("workspace", "temp_sub", "W1", "temp_carried", "Sub");
    add_file_row(conn().db(), "workspace_files", "temp_f", std::nullopt, "temp_sub");
    add_upload(conn().db(), replace("Workspace", "workspace", "temp_f"), staged("temp_f.tmp"), "retrying");
    folder("share", "temp_shared", "S1", "S1", "Q");
    add_file_row(conn().db(), "share_files", "temp_g", std::nullopt, "temp_shared");
    add_upload(conn().db(), replace("Share", "share", "temp_g"), staged("temp_g.tmp"));
    folder("workspace", "temp_failed", "W1", "W1", "Failed");
    add_file_row(conn().db(), "workspace_files", "temp_h", std::nullopt, "temp_failed");
    add_upload(conn().db(), replace("Workspace", "workspace", "temp_h"), staged("temp_h.tmp"), "failed");
    folder("workspace", "temp_known", "W1", "W1", "Known");  // its file's change names the service's id
    add_file_row(conn().db(), "workspace_files", "k1", std::string("sk1"), "temp_known");
    // The file already has its service id and the change refers to it by that id, so the change is
    // not waiting for one. It does not protect the folder, and temp_known is purged.
    add_upload(conn().db(), replace("Workspace", "workspace", "sk1"), staged("k1.tmp"));
    purge_orphaned_temp_folders(conn(), t0);
    EXPECT_EQ(dump("SELECT folder_id FROM workspace_folders UNION ALL SELECT folder_id FROM share_folders ORDER BY 1"),
              (std::vector<std::string>{"temp_carried", "temp_shared", "temp_sub"}));
}

// A row stays when its id occurs in the staged path of an upload that is not completed, a failed
// one included. The match is by substring, so it can keep a row too many: "temp_pre" stays because
// of "temp_prefixed.txt", while "temp_prefixes" does not occur there and goes.
TEST_F(OrphanTempTest, OrphanedFileRowsGoAndRowsOfUnfinishedUploadsStay) {
    struct Row {
        const char* table;
        const char* id;
        std::optional<std::string> server;
        std::optional<std::pair<std::string, std::string>> upload;  // staged path, status category
        bool kept;
    };
    const std::vector<Row> rows{
        {"workspace_files", "temp_act", {}, {{"/s/temp_act.txt", "active"}}, true},
        {"workspace_files", "temp_ret", {}, {{"/s/temp_ret.txt", "retrying"}}, true},
        {"workspace_files", "temp_pau", {}, {{"/s/temp_pau.txt", "paused"}}, true},
        {"workspace_files", "temp_fai", {}, {{"/s/temp_fai.txt", "failed"}}, true},
        {"workspace_files", "temp_long", {}, {{"/stage/dir/x-temp_long-copy.bin", "active"}}, true},
        // Named inside another id's path, or after an earlier "temp_" in the same path.
        {"workspace_files", "temp_pre", {}, {{"/s/temp_prefixed.txt", "active"}}, true},
        {"workspace_files", "temp_prefixed", {}, {}, true},
        {"workspace_files", "temp_prefixes", {}, {}, false},
        {"workspace_files", "temp_second", {}, {{"/s/temp_dir/temp_second.txt", "active"}}, true},
        {"workspace_files", "temp_done", {}, {{"/s/temp_done.txt", "completed"}}, false},
        {"workspace_files", "temp_none", {}, {}, false},
        {"workspace_files", "temp_empty", {}, {{"", "active"}}, false},  // an empty path names nothing
        {"workspace_files", "temp_srv", std::string("srv-1"), {}, true},
        {"workspace_files", "tempX1", {}, {}, true},  // not a temporary id, though LIKE 'temp_%' takes it
        {"share_files", "temp_so", {}, {}, false},
        {"share_files", "temp_shk", {}, {{"/s/temp_shk.txt", "active"}}, true},
    };
    for (const auto& r : rows) {
        add_file_row(conn().db(), r.table, r.id, r.server);
        // The target is the same for every upload here, so the staged path is the one thing that
        // can link an upload to a file row.
        if (r.upload) add_upload(conn().db(), add_to_workspace("root"), r.upload->first, r.upload->second);
    }
    log::Capture capture;
    purge_orphaned_temp_files(conn());
    for (const auto& r : rows)
        EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE file_id = '{}'", r.table, r.id)), r.kept ? 1 : 0)
            << r.id;
    auto purging = lines_with(capture, "Purging orphaned temp file rows");
    ASSERT_EQ(purging.size(), 1u);
    // The four are temp_prefixes, temp_done, temp_none and temp_empty; the one in a share is
    // temp_so.
    EXPECT_NE(purging[0].find(R"("workspace_orphaned":4,"share_orphaned":1)"), std::string::npos) << purging[0];
    auto purged = lines_with(capture, "Purged orphaned temp files");
    ASSERT_EQ(purged.size(), 1u);
    EXPECT_NE(purged[0].find(R"("deleted_ws_files":4,"deleted_sh_files":1)"), std::string::npos) << purged[0];

    capture.clear();
    purge_orphaned_temp_files(conn());
    EXPECT_TRUE(capture.lines().empty());
}

// What protects work under way (the live creations, the unfinished uploads) cannot be read, or
// the candidates are read in a second statement while another connection creates a folder or a
// file with its job: nothing under way is ever taken for an orphan.
TEST_F(OrphanTempTest, WorkUnderWayIsNeverTakenForAnOrphan) {
    enum class Fault { ProtectionUnread, WrittenBetweenReads };
    for (const auto fault : {Fault::ProtectionUnread, Fault::WrittenBetweenReads}) {
        for (const bool folders : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (folders ? "folders " : "files ") << static_cast<int>(fault));
            // The tables are emptied because the rounds share one database and would otherwise
            // inherit the rows of the round before.
            exec("DELETE FROM workspace_folders");
            exec("DELETE FROM workspace_files");
            exec("DELETE FROM mutation_jobs");
            exec("DELETE FROM upload_jobs");
            // Under way before the pass starts.
            folder("workspace", "temp_live", "W1", "root", "Live");
            mkdir_job("temp_live", "active");
            add_file_row(conn().db(), "workspace_files", "temp_up", std::nullopt);
            add_upload(conn().db(), add_to_workspace("root"), "/s/temp_up.txt");
            // The concurrent write needs a connection of its own: made through conn(), it would
            // belong to whatever transaction the pass has open.
            auto other = pool().get();
            ASSERT_TRUE(other);
            auto run = [&] {
                if (folders) purge_orphaned_temp_folders(conn(), t0);
                else purge_orphaned_temp_files(conn());
            };
            // Which statements the pass runs, so the fault lands on the right one.
            std::vector<std::string> statements;
            {
                // A trial run that records the statements. It finds no orphan, since both rows are
                // protected, so it changes nothing and the real run below can be expected to issue
                // the same statements at the same positions. The recorder is gone before the next
                // injector is attached to the same handle.
                StatementFaults count(conn().handle());
                run();
                statements = count.statements();
            }
            // The two reads are recognised by how their SQL begins. If those queries are reworded,
            // these prefixes have to follow, or the lookups below give -1 and the assertions stop
            // the test.
            const std::string protection = folders ? "SELECT node_id FROM mutation_jobs" : "SELECT temp_file_path";
            const std::string candidates = folders ? "SELECT folder_id" : "SELECT file_id";
            auto index_of = [&](const std::string& head) {
                for (std::size_t i = 0; i < statements.size(); ++i)
                    if (statements[i].starts_with(head)) return static_cast<int>(i);
                return -1;
            };
            StatementFaults faults(conn().handle());
            if (fault == Fault::ProtectionUnread) {
                // Without this check an index of -1 would go to fail_at, no fault would occur, and
                // the test would pass without having tested anything.
                ASSERT_GE(index_of(protection), 0);
                faults.fail_at(index_of(protection));
            } else {
                ASSERT_GE(index_of(candidates), 0);
                // The callback runs just before the candidates are read. A pass that had read the
                // protected ids earlier, without one consistent view over both reads, would now
                // see temp_new as a candidate while its job was not among those ids, and would
                // delete it.
                faults.before(index_of(candidates), [&] {
                    folder_on(*other, "workspace", "temp_new", "W1", "root", "New");
                    ASSERT_TRUE(other->exec("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, "
                                            "node_type, node_id, payload_json, state_json, status_category, "
                                            "created_at, updated_at) VALUES ('mkdir', 'workspace', 'W1', 'folder', "
                                            "'temp_new', '{}', '\"Pending\"', 'active', 'c', 'u')"));
                    upload::testing::add_file_row(other->db(), "workspace_files", "temp_new_file", std::nullopt);
                    add_upload(other->db(), add_to_workspace("root"), "/s/temp_new_file.txt");
                });
            }
            run();
            // Confirms that the failure was really hit; otherwise the surviving rows would prove
            // nothing about an unreadable protection list.
            if (fault == Fault::ProtectionUnread) { EXPECT_TRUE(faults.fired()); }
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_folders WHERE folder_id = 'temp_live'"), 1);
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_up'"), 1);
            if (fault == Fault::WrittenBetweenReads) {
                // A count of 1 shows two things at once: the other connection's insert went
                // through, and the pass did not remove the row. Both kinds are checked in either
                // mode, so a folder pass may not harm files, nor a file pass folders.
                EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_folders WHERE folder_id = 'temp_new'"), 1);
                EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_new_file'"), 1);
            }
        }
    }
}

}  // namespace
}  // namespace quilta::mutations::testing
