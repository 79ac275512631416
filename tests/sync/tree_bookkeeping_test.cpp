// The tree syncs' small stores and checks: the sync anchor, the pending-job checks inside a
// persist batch, the upload-protection lookups and the workspace activity stamp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/helpers/settings.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/transaction.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::sync::testing {
namespace {

// Writes job rows straight into a database of its own, so that statuses and targets can be
// combined freely. The helpers splice their arguments between single quotes without escaping, so
// the values must not contain one.
class BookkeepingTest : public db::testing::DbTest {
protected:
    void job(const std::string& container_type, const std::string& container_id, const std::string& node,
             const std::string& type, const std::string& status) {
        // The format arguments follow the column order, with the mutation type first, and not the
        // order of the helper's parameters.
        exec(fmt::format("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                         "payload_json, status_category, created_at, updated_at) VALUES ('{}', '{}', '{}', 'file', '{}', "
                         "'{{}}', '{}', 'x', 'x')",
                         type, container_type, container_id, node, status));
    }
    void upload(const std::string& temp_path, const std::string& status, const std::string& target) {
        // The target's JSON braces need no doubling because fmt interprets only the format string,
        // not the arguments put into it.
        exec(fmt::format("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, created_at, "
                         "updated_at) VALUES ('n', '{}', '{}', '{}', 'x', 'x')",
                         temp_path, target, status));
    }
};

TEST_F(BookkeepingTest, AnchorReadsOnlyPlainUnsignedDecimals) {
    // One leading plus is accepted and the whole text must then be digits, so "4x2" gives 0 and
    // not 4. The largest 64-bit value is read as it is; one more overflows and gives 0, as does
    // "-1", which must not wrap around.
    const std::vector<std::pair<const char*, std::uint64_t>> cases{
        {"+41", 41}, {"41", 41}, {"-1", 0}, {"", 0}, {"+", 0}, {"4x2", 0},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
    for (const auto& [stored, value] : cases) {
        SCOPED_TRACE(stored);
        exec(fmt::format("REPLACE INTO settings (key, value) VALUES ('sync_anchor', '{}')", stored));
        EXPECT_EQ(db::read_sync_anchor(conn()), value);
    }
    // A missing row reads as 0, the same as unreadable text.
    exec("DELETE FROM settings");
    EXPECT_EQ(db::read_sync_anchor(conn()), 0u);
    exec("INSERT INTO settings (key, value) VALUES ('sync_anchor', '+41')");
    // The bump goes through the same reading rules, so "+41" counts as 41, and it writes back the
    // plain form without the sign.
    EXPECT_EQ(db::bump_sync_anchor(conn()), 42u);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'sync_anchor'"), "42");
}

TEST_F(BookkeepingTest, ABumpRolledBackLeavesTheAnchor) {
    auto r = db::run_immediate_transaction(conn(), [](db::DbConnection& c) -> Result<int> {
        if (auto b = db::bump_sync_anchor(c); !b) return tl::unexpected(b.error());
        // The bump has already succeeded inside the transaction at this point. Returning an error
        // is what makes the helper roll back, and a bump that survived would read as 1.
        return fail("later step failed");
    });
    EXPECT_FALSE(r);
    EXPECT_EQ(db::read_sync_anchor(conn()), 0u);
}

TEST_F(BookkeepingTest, PendingJobChecksSeeOnlyUnsettledJobsOfThisNodeAndContainer) {
    // A pushed job still counts as pending, while the failed one below does not.
    job("workspace", "W1", "renamed", "rename", "pushed");
    job("workspace", "W1", "failed_delete", "delete", "failed");
    // The same node id appears in another workspace, and then in a share whose id is also W1.
    // Neither may count for workspace W1, so the container's type and id must both match.
    job("workspace", "W2", "elsewhere", "move", "active");
    job("share", "W1", "elsewhere", "move", "active");
    job("workspace", "W1", "both", "transfer", "paused");
    job("workspace", "W1", "both", "rename", "retrying");
    // Two matching jobs still have to give a plain true.
    job("workspace", "W1", "many", "delete", "active");
    job("workspace", "W1", "many", "delete", "active");
    // The two checks split the job types into rename with move and delete with transfer. The node
    // "both" has one of each, so neither check may hide the other.
    const struct {
        const char* node;
        bool rename_move, delete_transfer;
    } cases[] = {{"renamed", true, false}, {"failed_delete", false, false}, {"elsewhere", false, false},
                 {"both", true, true}, {"many", false, true}, {"none", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(db::has_pending_rename_move_jobs(conn(), "workspace", "W1", c.node), c.rename_move);
        EXPECT_EQ(db::has_pending_delete_transfer_jobs(conn(), "workspace", "W1", c.node), c.delete_transfer);
    }
}

TEST_F(BookkeepingTest, UploadProtectionIds) {
    // A failed upload still protects its temp id but no longer its parent folder, so temp_a is
    // expected below and P1 is not. A completed one protects neither.
    upload("/s/temp_a.bin", "failed", R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"P1"}})");
    upload("/s/temp_done.bin", "completed", R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"P2"}})");
    upload("/s/temp_.txt", "active", R"({"AddToShare":{"share_id":"S1","parent_folder_id":"SP1"}})");
    // Only the last extension is cut off, so this path yields temp_x.tar.
    upload("/s/temp_x.tar.gz", "paused", R"({"AddToShare":{"share_id":"S2","parent_folder_id":"SP2"}})");
    // This adds to neither list: the file name lacks the "temp_" prefix, and a replacement target
    // names a file and no parent folder.
    upload("/s/temp", "retrying", R"({"ReplaceInShare":{"share_id":"S1","file_id":"F"}})");
    // The prefix matters only for temp ids. The parent lookup ignores the file name, so P3 is
    // still returned.
    upload("/s/other.bin", "active", R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"P3"}})");
    upload("/s/temp_y", "active", R"({"AddToShare":{"share_id":"S1","parent_folder_id":"SP1"}})");
    // A target that cannot be parsed is passed over by the parent lookup without failing it, and
    // the temp id, which comes from the path, is still listed.
    upload("/s/temp_z", "active", "not json");
    EXPECT_EQ(db::load_uploading_temp_ids(conn()),
              (std::vector<std::string>{"temp_a", "temp_", "temp_x.tar", "temp_y", "temp_z"}));
    EXPECT_EQ(load_inflight_upload_parent_ids(conn(), SweepKind::Workspace, "W1"), (std::vector<std::string>{"P3"}));
    // Two uploads into one folder give its id twice; the lookup does not remove duplicates, so a
    // caller must not take the length as a number of folders.
    EXPECT_EQ(load_inflight_upload_parent_ids(conn(), SweepKind::Share, "S1"), (std::vector<std::string>{"SP1", "SP1"}));
    EXPECT_EQ(load_inflight_upload_parent_ids(conn(), SweepKind::Share, "S2"), (std::vector<std::string>{"SP2"}));
}

TEST_F(BookkeepingTest, ActivityStampOfAnUnknownWorkspaceChangesNothing) {
    log::Capture capture;
    // An update that matches no row is a success and logs nothing, so a caller cannot learn from
    // the result whether the workspace exists.
    EXPECT_TRUE(update_workspace_sync_activity(conn(), "nope", "2027-01-01T00:00:00.000000Z"));
    EXPECT_TRUE(capture.lines().empty());
    exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, intelligence) "
         "VALUES ('W1', 'r', 'f', 'n', 'p', 'p', 0)");
    EXPECT_TRUE(update_workspace_sync_activity(conn(), "W1", "2027-01-01T00:00:00.000000Z"));
    EXPECT_EQ(text("SELECT last_sync_activity FROM workspaces"), "2027-01-01T00:00:00.000000Z");
}

}  // namespace
}  // namespace quilta::sync::testing
