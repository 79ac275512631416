// Queued work following an absorbed folder row, and a new folder deleted before its creation.
#include <fstream>

#include "db/helpers/db_time.hpp"
#include "db/transaction.hpp"
#include "mutations/temp_id.hpp"
#include "tests/mutations/mutations_fixture.hpp"
#include "tests/upload/upload_rows.hpp"

namespace quilta::mutations::testing {
namespace {

using upload::testing::add_file_row;
using upload::testing::add_upload;

std::string add_to_workspace(const std::string& parent) {
    return R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":")" + parent + R"("}})";
}
std::string mkdir_in(const std::string& parent, const std::string& temp_id) {
    return R"({"Mkdir":{"parent_id":")" + parent + R"(","name":"n","temp_id":")" + temp_id + R"("}})";
}

class TempIdTest : public MutationsTest {
protected:
    std::vector<std::string> targets() { return dump("SELECT id, target_json, updated_at FROM upload_jobs ORDER BY id"); }
    std::string staged(const std::string& name) {
        auto p = dir.path / name;
        std::ofstream(p) << "content";
        return p.string();
    }
};

TEST_F(TempIdTest, AnAbsorbedFolderTakesItsUploadsAndPendingChildCreationsToTheSurvivor) {
    const std::string a = "temp_ab";
    const auto pending = add_upload(conn().db(), add_to_workspace(a), "/s/1");
    const auto done = add_upload(conn().db(), R"({"AddToShare":{"share_id":"S1","parent_folder_id":"temp_ab"}})", "/s/2", "completed");
    const auto failed = add_upload(conn().db(), add_to_workspace(a), "/s/3", "failed");
    add_upload(conn().db(), add_to_workspace("temp_abc"), "/s/4");  // contains A: found, left alone
    add_upload(conn().db(), add_to_workspace("TEMP_AB"), "/s/5");   // LIKE ignores case
    add_upload(conn().db(), add_to_workspace("tempXab"), "/s/6");   // "_" matches any character
    add_upload(conn().db(), R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"temp_ab"}})", "/s/7");
    const auto broken = add_upload(conn().db(), R"({"AddToWorkspace":"temp_ab"})", "/s/8");
    const auto last = add_upload(conn().db(), add_to_workspace(a), "/s/9");

    const auto child = add_job("mkdir", "temp_c1", mkdir_in(a, "temp_c1"));
    add_job("mkdir", "temp_c2", mkdir_in(a, "temp_c2"), R"({"Retrying":{"last_error":"x","retry_count":1}})", "retrying");
    add_job("mkdir", "temp_c3", mkdir_in(a, "temp_c3"), "\"Executing\"", "active");
    add_job("mkdir", "temp_c4", mkdir_in(a, "temp_c4"), "\"Pushed\"", "pushed");
    add_job("move", "x", R"({"Move":{"old_parent_id":"root","new_parent_id":"temp_ab"}})");
    add_job("transfer", "y", R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"W2","dest_parent_id":"temp_ab"}})");
    add_job("rename", a, R"({"Rename":{"old_name":"a","new_name":"b"}})");
    const auto jobs_before = jobs();

    log::Capture capture;
    absorb_folder_row(conn(), a, "S9", t0);

    auto rows = targets();
    const std::string stamp = "|2026-04-06T10:15:30+00:00";
    EXPECT_EQ(rows[pending - 1], std::to_string(pending) + "|" + add_to_workspace("S9") + stamp);
    EXPECT_EQ(rows[done - 1], std::to_string(done) + R"(|{"AddToShare":{"share_id":"S1","parent_folder_id":"S9"}})" + stamp);
    EXPECT_EQ(rows[failed - 1], std::to_string(failed) + "|" + add_to_workspace("S9") + stamp);
    EXPECT_EQ(rows[last - 1], std::to_string(last) + "|" + add_to_workspace("S9") + stamp);
    for (int id : {4, 5, 6, 7, 8}) EXPECT_EQ(rows[id - 1].substr(rows[id - 1].size() - 2), "|u") << rows[id - 1];
    EXPECT_EQ(lines_with(capture, "Re-pointed upload onto the surviving folder row").size(), 4u);
    auto warned = lines_with(capture, "Unparseable upload target while absorbing a folder row; leaving it alone");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("\"job_id\":" + std::to_string(broken)), std::string::npos);

    auto after = jobs();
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

TEST_F(TempIdTest, TargetLookupsAndRewritesOfJobsThatAreNotThere) {
    add_upload(conn().db(), add_to_workspace("F1"), "/s/1");
    auto none = load_upload_jobs_referencing(conn(), "F2");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(update_upload_target_json(conn(), 99, add_to_workspace("F3"), t0));
    exec("ALTER TABLE upload_jobs RENAME TO away");
    EXPECT_FALSE(load_upload_jobs_referencing(conn(), "F1"));
    log::Capture capture;
    absorb_folder_row(conn(), "F1", "F2", t0);
    EXPECT_TRUE(capture.contains("Failed to load uploads referencing an absorbed folder row"));
}

TEST_F(TempIdTest, ADeletedNewFolderLosesItsCreationsAndTheUploadsIntoIt) {
    const std::string folder = "temp_f";
    add_job("mkdir", folder, mkdir_in("root", folder), R"({"Failed":{"reason":"x"}})", "failed");
    add_job("mkdir", folder, mkdir_in("root", folder), "\"Executing\"", "active");
    add_job("rename", folder, R"({"Rename":{"old_name":"a","new_name":"b"}})");
    add_job("move", folder, R"({"Move":{"old_parent_id":"root","new_parent_id":"p"}})");
    add_job("mkdir", "temp_g", mkdir_in(folder, "temp_g"));  // a sub-folder's own creation stays
    const auto copy = staged("temp_file1.txt");
    add_file_row(conn().db(), "workspace_files", "temp_file1", std::nullopt, folder);
    add_upload(conn().db(), add_to_workspace(folder), copy, "paused", "one.txt");
    add_upload(conn().db(), add_to_workspace(folder), "", "failed", "two.txt");
    add_upload(conn().db(), add_to_workspace(folder), (dir.path / "missing.txt").string(), "active", "three.txt");
    add_upload(conn().db(), add_to_workspace("temp_g"), staged("temp_sub.txt"), "active", "sub.txt");

    log::Capture capture;
    std::vector<std::filesystem::path> to_delete;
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
        return fail("the folder's rows could not be removed");
    });
    ASSERT_FALSE(rolled_back);
    EXPECT_EQ(to_delete, std::vector<std::filesystem::path>{copy});
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(jobs(), before_jobs);
    EXPECT_EQ(targets(), before_uploads);
}

TEST_F(TempIdTest, ACancellationGoesOnPastAFailingDeleteAndStopsAtAFailingLookup) {
    log::Capture capture;
    EXPECT_TRUE(cancel_pending_mkdir_for_deleted_folder(conn(), "temp_none", t0).empty());
    EXPECT_TRUE(capture.lines().empty());

    add_job("mkdir", "temp_f", mkdir_in("root", "temp_f"));
    add_upload(conn().db(), add_to_workspace("temp_f"), "");
    exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON mutation_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    cancel_pending_mkdir_for_deleted_folder(conn(), "temp_f", t0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 0);
    EXPECT_TRUE(capture.lines().empty());

    exec("DROP TRIGGER refuse");
    add_upload(conn().db(), add_to_workspace("temp_f"), "");
    exec("ALTER TABLE upload_jobs RENAME TO away");
    cancel_pending_mkdir_for_deleted_folder(conn(), "temp_f", t0);
    exec("ALTER TABLE away RENAME TO upload_jobs");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
}

TEST_F(TempIdTest, AFailingStatementInsideTheCallersTransactionLeavesNothingBehind) {
    for (int n = 0;; ++n) {
        SCOPED_TRACE("statement " + std::to_string(n));
        exec("DELETE FROM mutation_jobs; DELETE FROM upload_jobs; DELETE FROM transfer_history; DELETE FROM workspace_files");
        add_job("mkdir", "temp_f", mkdir_in("root", "temp_f"));
        add_file_row(conn().db(), "workspace_files", "temp_a", std::nullopt, "temp_f");
        add_upload(conn().db(), add_to_workspace("temp_f"), "/s/temp_a.txt");
        add_upload(conn().db(), add_to_workspace("temp_f"), "/s/temp_b.txt");
        const auto before = dump("SELECT COUNT(*) FROM mutation_jobs UNION ALL SELECT COUNT(*) FROM upload_jobs UNION ALL "
                                 "SELECT COUNT(*) FROM transfer_history UNION ALL SELECT COUNT(*) FROM workspace_files");
        exec("BEGIN IMMEDIATE");
        bool fired = false;
        std::vector<std::filesystem::path> staged_paths;
        {
            StatementFaults faults(conn().handle());
            faults.fail_at(n);
            staged_paths = cancel_pending_mkdir_for_deleted_folder(conn(), "temp_f", t0);
            fired = faults.fired();
        }
        const bool committable = conn().in_transaction();
        if (committable) exec("ROLLBACK");
        else EXPECT_TRUE(staged_paths.empty()) << "a lost transaction gives no copies to delete";
        EXPECT_EQ(dump("SELECT COUNT(*) FROM mutation_jobs UNION ALL SELECT COUNT(*) FROM upload_jobs UNION ALL "
                       "SELECT COUNT(*) FROM transfer_history UNION ALL SELECT COUNT(*) FROM workspace_files"),
                  before);
        if (!fired) break;
    }
}

}  // namespace
}  // namespace quilta::mutations::testing
