// Binding a created folder's local row to the service's folder, and settling the work under a
// folder whose creation failed for good.
#include <fstream>

#include <fmt/format.h>

#include "mutations/temp_id.hpp"
#include "tests/mutations/mutations_fixture.hpp"
#include "tests/upload/upload_rows.hpp"

namespace quilta::mutations::testing {
namespace {

using upload::testing::add_upload;

// Seeds folder, file and upload rows beside the mutation jobs, so a test can check that all tables
// naming a folder id change together. The capture lives as long as the test and also sees the
// seeding, hence the calls to clear it before the code under test.
class FolderRowsTest : public MutationsTest {
protected:
    // Leaving out the server id stores NULL, a folder not yet bound to one on the service. Every
    // row starts with version v and refreshed r, so another value shows that the tested code wrote
    // it. The ids are placed straight into the SQL text and must not contain a quote.
    void folder(const std::string& id, const std::string& parent, const std::optional<std::string>& server = std::nullopt,
                const std::string& kind = "workspace", const std::string& container = "W1") {
        const bool ws = kind == "workspace";
        auto ok = conn().exec(fmt::format(
            "INSERT INTO {}_folders (folder_id, {}, refreshed, name, parent, version, created, modified, restricted, "
            "dmca, locked, server_folder_id) VALUES ('{}', '{}', 'r', 'n', '{}', 'v', 'c', 'm', 0, 0, 0, {})",
            kind, ws ? "workspace_id" : "share_id", id, container, parent, server ? "'" + *server + "'" : "NULL"));
        // A fatal assertion in a helper ends only the helper; the calling test goes on but is
        // marked as failed.
        ASSERT_TRUE(ok) << ok.error().message;
    }
    void file(const std::string& id, const std::string& parent) {
        upload::testing::add_file_row(conn().db(), "workspace_files", id, std::string("S" + id), parent);
    }
    std::vector<std::string> folders() {
        return dump("SELECT folder_id, parent, IFNULL(server_folder_id, '-'), version FROM workspace_folders ORDER BY folder_id");
    }
    // Writes a real file, because the cascade test checks that staged copies are still on disk
    // afterwards.
    std::string staged(const std::string& name) {
        auto p = dir.path / name;
        std::ofstream(p) << "content";
        return p.string();
    }
    log::Capture capture{log::Level::Info};
};

// The text must match the stored target_json character for character, since the tests compare
// whole strings.
std::string into(const std::string& parent) {
    return R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":")" + parent + R"("}})";
}

// Three rows stand for one folder: temp_new, the synced row R, and temp_old bound to R. Only
// temp_new survives, and whatever pointed at the other two must point at it. Its own parent was
// temp_old, so plain re-parenting would make it its own parent; it takes over temp_old's parent W1
// instead.
TEST_F(FolderRowsTest, FinalizingBindsTheRowTakesTheTwinsChildrenAndAbsorbsEarlierRows) {
    // A sync already wrote the new folder under its server id R, with a child; an earlier local
    // row of the same name was bound to R, and the surviving row lies inside it.
    folder("temp_old", "W1", "R");
    folder("temp_new", "temp_old");
    folder("R", "W1", std::nullopt);
    folder("child_of_twin", "R", "C1");
    folder("child_of_old", "temp_old", "C2");
    file("f1", "R");
    // References to a folder also sit inside JSON, in upload targets and in queued creations. If
    // they kept temp_old, that work would aim at a folder that no longer has a row.
    add_upload(conn().db(), into("temp_old"), "");
    add_job("mkdir", "temp_kid", R"({"Mkdir":{"parent_id":"temp_old","name":"k","temp_id":"temp_kid"}})");
    capture.clear();

    ASSERT_TRUE(finalize_mkdir_in_db(conn(), "workspace", "temp_new", "R", "7", "cr", "mo", t0));

    EXPECT_EQ(folders(), (std::vector<std::string>{"child_of_old|temp_new|C2|v", "child_of_twin|temp_new|C1|v",
                                                   "temp_new|W1|R|7"}));
    EXPECT_EQ(dump("SELECT parent FROM workspace_files"), std::vector<std::string>{"temp_new"});
    EXPECT_EQ(dump("SELECT target_json FROM upload_jobs"), std::vector<std::string>{into("temp_new")});
    EXPECT_NE(jobs()[0].find(R"("parent_id":"temp_new")"), std::string::npos);
    EXPECT_EQ(dump("SELECT refreshed FROM workspace_folders WHERE folder_id = 'temp_new'"),
              std::vector<std::string>{db::rfc3339(t0)});
    const auto absorbed = lines_with(capture, "Mkdir finalize: absorbed an earlier temp row already holding this server id");
    ASSERT_EQ(absorbed.size(), 1u);
    // The absorbed ids are logged as JSON text inside a string field, which is why the quotes
    // appear escaped.
    EXPECT_NE(absorbed[0].find(R"([\"temp_old\"])"), std::string::npos) << absorbed[0];
}

// No transaction is open around the call here, so the binding has to provide its own. The rows
// need no new seeding between rounds, because each failed round must leave them as they were.
TEST_F(FolderRowsTest, FinalizingIsAllOrNothing) {
    folder("temp_new", "W1");
    folder("R", "W1");
    folder("kid", "R", "K");
    const auto before = folders();
    // Every statement of the binding, failed in turn: nothing of it stays.
    for (int at = 0;; ++at) {
        StatementFaults faults(conn().handle());
        faults.fail_at(at);
        auto done = finalize_mkdir_in_db(conn(), "workspace", "temp_new", "R", "7", "c", "m", t0);
        if (!faults.fired()) {
            ASSERT_TRUE(done);
            break;
        }
        EXPECT_FALSE(done) << "statement " << at;
        // This query runs with the hooks still installed, but a fault fires only once, so it is
        // not interrupted.
        EXPECT_EQ(folders(), before) << "statement " << at;
        // Ends the test if a fault fires at every index, which would otherwise loop forever.
        ASSERT_LT(at, 30);
    }
    EXPECT_EQ(folders(), (std::vector<std::string>{"kid|temp_new|K|v", "temp_new|W1|R|7"}));
}

// The type must match exactly. An unknown one is logged and still returns success, and so does a
// temporary id without a row, for which no row is created.
TEST_F(FolderRowsTest, FinalizingOtherContainerTypesOrAMissingRowWritesNothing) {
    folder("temp_new", "W1");
    for (const char* type : {"Workspace", "shares", ""}) {
        capture.clear();
        EXPECT_TRUE(finalize_mkdir_in_db(conn(), type, "temp_new", "R", "7", "c", "m", t0));
        EXPECT_TRUE(capture.contains("Unknown container type in finalize_mkdir_in_db")) << type;
    }
    EXPECT_EQ(folders(), std::vector<std::string>{"temp_new|W1|-|v"});
    EXPECT_TRUE(finalize_mkdir_in_db(conn(), "workspace", "temp_gone", "R2", "7", "c", "m", t0));
    EXPECT_EQ(folders(), std::vector<std::string>{"temp_new|W1|-|v"});
}

// The subtree is temp_root, temp_a and temp_b. The walk stops at a row that has a server id, so
// known and temp_under_known stay outside and their work can still succeed.
TEST_F(FolderRowsTest, TheCascadeSettlesWorkUnderTheFailedFolderAndSparesFoldersTheServiceKnows) {
    folder("temp_root", "W1");
    folder("temp_a", "temp_root");
    folder("temp_b", "temp_a");
    folder("known", "temp_root", "K1");  // moved in from elsewhere: the service has it
    folder("temp_under_known", "known");
    // A cycle in the rows: the root itself turns up again below it.
    ASSERT_TRUE(conn().exec("UPDATE workspace_folders SET parent = 'temp_b' WHERE folder_id = 'temp_root'"));
    const std::string a_copy = staged("temp_fa.tmp"), known_copy = staged("k.bin");
    upload::testing::add_file_row(conn().db(), "workspace_files", "temp_fa", std::nullopt, "temp_a");
    add_upload(conn().db(), into("temp_root"), "");
    add_upload(conn().db(), into("temp_a"), a_copy);
    // An upload that had already failed keeps its state and is not counted again, so
    // failed_uploads is 2 and not 3.
    add_upload(conn().db(), into("temp_b"), "", "failed");
    add_upload(conn().db(), into("known"), known_copy);
    add_upload(conn().db(), into("temp_root_x"), "");  // a longer id the text search also finds
    add_job("mkdir", "temp_b", R"({"Mkdir":{"parent_id":"temp_a","name":"b","temp_id":"temp_b"}})");
    add_job("mkdir", "temp_under_known", R"({"Mkdir":{"parent_id":"known","name":"u","temp_id":"temp_under_known"}})");
    add_job("move", "N1", R"({"Move":{"old_parent_id":"root","new_parent_id":"temp_a"}})");
    add_job("rename_and_move", "N2", R"({"RenameAndMove":{"old_name":"x","new_name":"y","old_parent_id":"root","new_parent_id":"temp_root"}})");
    // The parent id matches, but the job belongs to share S1, so a cascade in a workspace must not
    // touch it.
    add_job("move", "N3", R"({"Move":{"old_parent_id":"root","new_parent_id":"temp_a"}})", "\"Pending\"", "active", "S1", "share");
    // Here the folder ids are merely names in a rename. Finding the text in a payload is not
    // enough; the destination parent itself has to match.
    add_job("rename", "N4", R"({"Rename":{"old_name":"temp_a","new_name":"temp_root"}})");
    add_job("move", "N5", R"({"Move":{"old_parent_id":"root","new_parent_id":"known"}})");
    capture.clear();

    cascade_failed_mkdir(conn(), "workspace", "temp_root", t0);

    // The uploads into the subtree fail and stay listed with their reason, with the new file's row
    // and staged copy: the user sees why they never went up.
    const std::string parent_failed = R"(failed|{"Failed":{"reason":"Parent folder could not be created on the server"}})";
    EXPECT_EQ(dump("SELECT target_json, status_category, state_json FROM upload_jobs ORDER BY id"),
              (std::vector<std::string>{into("temp_root") + "|" + parent_failed, into("temp_a") + "|" + parent_failed,
                                        into("temp_b") + R"(|failed|"Pending")", into("known") + R"(|active|"Pending")",
                                        into("temp_root_x") + R"(|active|"Pending")"}));
    EXPECT_TRUE(std::filesystem::exists(a_copy));
    EXPECT_TRUE(std::filesystem::exists(known_copy));
    EXPECT_EQ(dump("SELECT status, error_message FROM transfer_history"),
              (std::vector<std::string>(2, "failed|Parent folder could not be created on the server")));
    // The reason tells the two cases apart: a creation inside the subtree lost an ancestor, while
    // a move into it lost its destination.
    EXPECT_EQ(dump("SELECT node_id, status_category, state_json FROM mutation_jobs ORDER BY id"),
              (std::vector<std::string>{
                  R"(temp_b|failed|{"Failed":{"reason":"Ancestor folder could not be created on the server"}})",
                  R"(temp_under_known|active|"Pending")",
                  R"(N1|failed|{"Failed":{"reason":"Destination folder could not be created on the server"}})",
                  R"(N2|failed|{"Failed":{"reason":"Destination folder could not be created on the server"}})",
                  R"(N3|active|"Pending")", R"(N4|active|"Pending")", R"(N5|active|"Pending")"}));
    const auto summary = lines_with(capture, "Cascaded failed mkdir to orphaned subtree");
    ASSERT_EQ(summary.size(), 1u);
    // The size of 3 includes the failed folder itself. The counts cover the uploads into temp_root
    // and temp_a, the creation of temp_b, and the moves N1 and N2.
    for (const char* field : {R"("subtree_size":3)", R"("failed_uploads":2)", R"("failed_mkdirs":1)", R"("failed_moves":2)"})
        EXPECT_NE(summary[0].find(field), std::string::npos) << field << " in " << summary[0];

    // Housekeeping's purges of the orphaned folders and file rows leave what the failed list shows.
    purge_orphaned_temp_folders(conn(), t0);
    purge_orphaned_temp_files(conn());
    // Two uploads failed by the cascade plus the one seeded as failed make 3.
    EXPECT_EQ(dump("SELECT COUNT(*) FROM upload_jobs WHERE status_category = 'failed'"), std::vector<std::string>{"3"});
    EXPECT_EQ(dump("SELECT file_id FROM workspace_files WHERE file_id = 'temp_fa'"), std::vector<std::string>{"temp_fa"});
    EXPECT_TRUE(std::filesystem::exists(a_copy));
}

// An unknown container type and a folder with nothing below it must both pass quietly, as the
// summary is logged only when something was settled.
TEST_F(FolderRowsTest, ACascadeWithNothingUnderTheFolderLogsNothing) {
    folder("temp_root", "W1");
    capture.clear();
    cascade_failed_mkdir(conn(), "neither", "temp_root", t0);
    EXPECT_FALSE(capture.contains("Cascaded failed mkdir to orphaned subtree"));
}

}  // namespace
}  // namespace quilta::mutations::testing
