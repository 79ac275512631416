// The stored listing of a workspace directory and the check of the local tree against it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "local/reconcile.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"

namespace quilta::local {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;

// Every test starts with workspace W1 in place, so rows can name "W1" as their parent to sit at
// its top level. The helpers turn listings and queued operations into short strings, so one vector
// comparison checks content and order together.
class ReconcileTest : public cfo::testing::CallbacksTest {
protected:
    void SetUp() override {
        CallbacksTest::SetUp();
        workspace("W1", "Design", "acme.example");
    }
    // Folders come first, then files, marked "d" and "f". A failed listing becomes a single "error
    // ..." entry, so it can't pass for an empty listing and the comparison prints the message.
    std::vector<std::string> listing(const std::string& parent) {
        auto c = enumerate_children(*conn, "W1", parent);
        if (!c) return {"error " + c.error().message};
        std::vector<std::string> out;
        for (auto& f : c->folders) out.push_back("d " + f.folder_id + " " + f.name);
        for (auto& f : c->files) out.push_back("f " + f.file_id + " " + f.name);
        return out;
    }
    // Takes Adds only: std::get throws on any other kind of operation, so a test that expects a
    // rename has to remove it from the vector first. Paths are given relative to root, which keeps
    // the temporary location out of the expected strings.
    std::vector<std::string> shown(const std::vector<cfo::PlaceholderOp>& ops) {
        std::vector<std::string> out;
        for (const auto& op : ops) {
            const auto& add = std::get<cfo::AddOp>(op);
            out.push_back(fmt::format("{} {} {}", fs::relative(add.parent_path, root).string(), add.identifier,
                                      add.metadata.name));
        }
        return out;
    }
    void job(const std::string& container, const std::string& node, const std::string& payload,
             const std::string& status = "active") {
        mutation("workspace", container, node, payload, status);
    }
};

TEST_F(ReconcileTest, TheListingLaysQueuedDeletesAndRenamesOverTheRows) {
    folder("a", "W1", "W1", "Alpha");
    folder("b", "W1", "W1", "Beta");
    // A folder that is its own parent: the listing of "self" has to come out empty instead of
    // showing the folder inside itself.
    folder("self", "W1", "self", "Loop");
    file("f1", "W1", "W1", "one.txt", 1);
    file("f2", "W1", "W1", "two.txt", 1);
    file("other", "W2", "W1", "theirs.txt", 1);  // selected by parent alone
    job("W1", "a", R"({"Delete":{"history_id":null}})");
    job("W1", "b", R"({"Rename":{"old_name":"Beta","new_name":"Gamma"}})");
    // Rename and move in one job, with the same parent on both sides, so only the new name shows:
    // one.txt is listed as uno.txt.
    job("W1", "f1", R"({"RenameAndMove":{"old_name":"one.txt","new_name":"uno.txt","old_parent_id":"W1","new_parent_id":"W1"}})");
    // f2 has two jobs that must both leave its line alone: a delete that has failed no longer
    // hides the row, and the queued move to b below doesn't take it out of the listing of W1.
    job("W1", "f2", R"({"Delete":{"history_id":null}})", "failed");
    job("W1", "f2", R"({"Move":{"old_parent_id":"W1","new_parent_id":"b"}})");
    // The container W9 matches neither the listed workspace nor the row's own W2, so this delete
    // must not hide the file.
    job("W9", "other", R"({"Delete":{"history_id":null}})");
    EXPECT_EQ(listing("W1"), (std::vector<std::string>{"d b Gamma", "f f1 uno.txt", "f f2 two.txt", "f other theirs.txt"}));
    EXPECT_EQ(listing("self"), std::vector<std::string>{});
    EXPECT_EQ(listing("nothing"), std::vector<std::string>{});
}

// The listing's work follows its own rows, not the workspace's queue: 2,000 queued jobs on the
// items of another folder (one bulk rename) leave the engine's steps for listing this folder near
// those of a listing with no queue at all, and the overlay of its own rows stays right.
TEST_F(ReconcileTest, AListingReadsTheQueuedJobsOfItsOwnRowsOnly) {
    folder("a", "W1", "W1", "Alpha");
    folder("photos", "W1", "W1", "Photos");
    file("a1", "W1", "a", "keep.txt", 1);
    file("a2", "W1", "a", "old.txt", 1);
    file("a3", "W1", "a", "gone.txt", 1);
    folder("a4", "W1", "a", "Sub");
    job("W1", "a2", R"({"Rename":{"old_name":"old.txt","new_name":"new.txt"}})");
    job("W1", "a3", R"({"Delete":{"history_id":null}})");
    job("W1", "a4", R"({"RenameAndMove":{"old_name":"Sub","new_name":"Moved","old_parent_id":"a","new_parent_id":"a"}})");
    const std::vector<std::string> expected{"d a4 Moved", "f a1 keep.txt", "f a2 new.txt"};
    // Engine steps of one listing (a count of virtual machine instructions, not a time).
    auto steps = [&] {
        // The callback gets a pointer to this local, so the handler has to be removed before the
        // lambda returns; otherwise later statements on the connection would write through a
        // dangling pointer.
        std::uint64_t n = 0;
        sqlite3_progress_handler(
            conn->handle(), 1,
            [](void* count) {
                // Returning 0 lets the statement go on; any other value would interrupt it and
                // turn the listing into an error.
                ++*static_cast<std::uint64_t*>(count);
                return 0;
            },
            &n);
        const auto listed = listing("a");
        sqlite3_progress_handler(conn->handle(), 0, nullptr, nullptr);
        EXPECT_EQ(listed, expected);
        return n;
    };
    // The baseline already includes the three jobs on the rows of "a", so the second count differs
    // from it only by the work that the other folder's files and jobs bring in.
    const auto alone = steps();
    // Adds files p1 to p2000, named img-1.jpg to img-2000.jpg, under photos. This has to run
    // before the next statement, which makes its jobs by selecting these rows.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, hash, "
        "hash_algo, mimetype, mimecategory, restricted, dmca, locked) SELECT 'p' || i, 'W1', 'r', 'img-' || i || '.jpg', 'photos', "
        "'v', 'c', 'm', 1, 'h', 'sha', 'image/jpeg', 'image', 0, 0, 0 FROM n");
    // One active rename for each file in photos, built from the row's own name: p7 goes from
    // img-7.jpg to 2026-img-7.jpg.
    sql("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, payload_json, "
        "status_category, created_at, updated_at) SELECT 'x', 'workspace', 'W1', 'file', file_id, "
        "'{\"Rename\":{\"old_name\":\"' || name || '\",\"new_name\":\"2026-' || name || '\"}}', 'active', 't', 't' "
        "FROM workspace_files WHERE parent = 'photos'");
    const auto queued = steps();
    // The limit is relative to the baseline because instruction counts depend on the SQLite build
    // and its query plan; a fixed number would break without any change in the listing.
    EXPECT_LE(queued, alone * 2) << "steps with no queue " << alone;
    const auto photos = listing("photos");
    EXPECT_EQ(photos.size(), 2000u);
    // Shows that the bulk jobs are really ones the listing applies. If they matched no row, the
    // step count above would stay low for the wrong reason.
    EXPECT_NE(std::find(photos.begin(), photos.end(), "f p7 2026-img-7.jpg"), photos.end()) << "the other folder shows its renames";
}

TEST_F(ReconcileTest, MissingStoredItemsBecomeAddsAndPlainFoldersAreAdopted) {
    const auto ws = root / "Design";
    dir_placeholder("", "Design", "ws:W1");
    folder("kept", "W1", "W1", "Kept");
    // The placeholder carries the id of "kept" under a different name, so the walk can only pair
    // it with its row by identity, not by name.
    dir_placeholder("Design", "Renamed On Disk", "wsf:kept");
    file("inside", "W1", "kept", "in.txt", 3);
    folder("gone", "W1", "W1", "Gone");
    folder("sub", "W1", "gone", "Sub");
    file("g1", "W1", "gone", "g1.txt", 1);
    file("g2", "W1", "gone", "g2.txt", 1);
    file("s1", "W1", "sub", "s1.txt", 1);
    folder("plain", "W1", "W1", "Plain");
    // An ordinary directory without an identity at the place where a stored folder belongs. The
    // walk queues an Add for the folder and still goes on to the file stored beneath it.
    fs::create_directories(b("Design/Plain"));
    file("p1", "W1", "plain", "p1.txt", 1);
    // The row itself still gets an Add, but never.txt must not appear in the result: a path built
    // through ".." would lead out of the workspace directory.
    folder("dotted", "W1", "W1", "..");
    file("below", "W1", "dotted", "never.txt", 1);
    folder("asfile", "W1", "W1", "AsFile");
    // The stream is a temporary, so the file is closed and on disk by the end of this statement,
    // before the walk looks at it.
    std::ofstream(b("Design/AsFile")) << "a plain file, not a folder";
    std::vector<cfo::PlaceholderOp> ops;
    ReconcileWalk walk;
    reconcile_workspace_dir(*conn, ws, "W1", "W1", ops, walk);
    // The folder found under another name than its row's follows the row, and is walked where it stands.
    const auto renamed = std::find_if(ops.begin(), ops.end(), [](const auto& op) { return std::holds_alternative<cfo::RenameOp>(op); });
    // An ASSERT and not an EXPECT, because the next line dereferences the iterator.
    ASSERT_NE(renamed, ops.end());
    EXPECT_EQ(std::get<cfo::RenameOp>(*renamed), (cfo::RenameOp{ws / "Renamed On Disk", ws / "Kept", "wsf:kept"}));
    // Leaves only Adds, as shown() needs, and fixes the positions that the index further down
    // counts on.
    ops.erase(renamed);
    // Stored folders in the order read; a missing folder's subtree follows it in pre-order.
    EXPECT_EQ(shown(ops), (std::vector<std::string>{
                              "Design wsf:asfile AsFile",
                              "Design wsf:dotted ..",
                              "Design wsf:gone Gone",
                              "Design/Gone wsf:sub Sub",
                              "Design/Gone/Sub wsfile:s1 s1.txt",
                              "Design/Gone wsfile:g1 g1.txt",
                              "Design/Gone wsfile:g2 g2.txt",
                              "Design/Renamed On Disk wsfile:inside in.txt",
                              "Design wsf:plain Plain",
                              "Design/Plain wsfile:p1 p1.txt",
                          }));
    // The ten Adds are the ten lines above; the rename isn't counted among them.
    EXPECT_EQ(walk.adds, 10u);
    EXPECT_EQ(walk.repaired, 1u);
    // Counted from zero, entry 7 is in.txt, the only file here stored with size 3, so the size
    // check can't pass on another file's Add.
    const auto& file_add = std::get<cfo::AddOp>(ops[7]);
    EXPECT_EQ(file_add.metadata.kind, cfo::ItemKind::File);
    EXPECT_EQ(file_add.metadata.size, 3u);
    EXPECT_TRUE(file_add.metadata.in_sync);

    // Once everything is there, nothing more is queued.
    ops.clear();
    // A fresh walk, since the first one still holds its count of 10.
    ReconcileWalk none;
    dir_placeholder("Design/Renamed On Disk", "in.txt", "wsfile:inside");
    std::vector<cfo::PlaceholderOp> again;
    // The folder is addressed by its name on disk, because the rename was only queued and never
    // carried out.
    reconcile_workspace_dir(*conn, ws / "Renamed On Disk", "W1", "kept", again, none);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(none.adds, 0u);
}

// A note and a folder moved where the service never heard of it: the walk finds them elsewhere in
// the workspace and queues no second placeholder of either, nor of what the folder holds.
TEST_F(ReconcileTest, AnItemStandingElsewhereInItsWorkspaceGetsNoSecondPlaceholder) {
    dir_placeholder("", "Design", "ws:W1");
    folder("drafts", "W1", "W1", "Drafts");
    folder("other", "W1", "W1", "Other");
    dir_placeholder("Design", "Drafts", "wsf:drafts");
    dir_placeholder("Design", "Other", "wsf:other");
    file("memo", "W1", "drafts", "memo.qnote", 3);
    folder("proj", "W1", "drafts", "Project");
    file("plan", "W1", "proj", "plan.txt", 1);
    // Stands nowhere on disk, so it must still get its Add: the check for items found elsewhere
    // may not hold back those that are really missing.
    file("missing", "W1", "drafts", "missing.txt", 1);
    file_placeholder("Design/Other", "memo.qnote", "wsfile:memo");
    dir_placeholder("Design/Other", "Project", "wsf:proj");
    std::vector<cfo::PlaceholderOp> ops;
    ReconcileWalk walk;
    // Has to exist before the walk runs in order to catch its messages.
    log::Capture capture;
    reconcile_workspace_tree(*conn, root / "Design", "W1", ops, walk);
    EXPECT_EQ(shown(ops), (std::vector<std::string>{"Design/Drafts wsfile:missing missing.txt"}));
    EXPECT_EQ(walk.adds, 1u);
    const auto m = capture.messages();
    // One message each for memo and proj. The file plan.txt inside the moved folder brings neither
    // an Add nor a message of its own.
    EXPECT_EQ(std::count(m.begin(), m.end(), "reconcile: the item stands elsewhere in its workspace; not adding a second placeholder of it"), 2);
}

// On a first sync the caller holds an Add of every file already: the walk builds none of those
// again, only the folders and what differs from the caller's.
TEST_F(ReconcileTest, AFilesAddTheCallerHoldsIsNotBuiltAgain) {
    dir_placeholder("", "Design", "ws:W1");
    folder("kept", "W1", "W1", "Kept");
    dir_placeholder("Design", "Kept", "wsf:kept");
    file("inside", "W1", "kept", "in.txt", 3);
    folder("gone", "W1", "W1", "Gone");
    file("g1", "W1", "gone", "g1.txt", 1);
    file("g2", "W1", "gone", "g2.txt", 2);
    const auto ws = root / "Design";
    // The first two entries equal what the walk would build. The third has size 1 where the row
    // says 2, so it doesn't count as held. The last is a folder, and its Add is queued all the
    // same.
    const std::vector<cfo::AddOp> held = {
        {ws / "Kept", "wsfile:inside", {"in.txt", cfo::ItemKind::File, 3, "c", "m", true}},
        {ws / "Gone", "wsfile:g1", {"g1.txt", cfo::ItemKind::File, 1, "c", "m", true}},
        {ws / "Gone", "wsfile:g2", {"g2.txt", cfo::ItemKind::File, 1, "c", "m", true}},  // another size
        {ws, "wsf:gone", {"Gone", cfo::ItemKind::Directory, 0, "c", "m", true}},
    };
    std::vector<cfo::PlaceholderOp> ops;
    ReconcileWalk walk;
    // True means the caller already has this Add. The comparison covers the whole operation, so a
    // difference in metadata alone is enough to have it queued again.
    walk.queued = [&](const cfo::AddOp& add) { return std::find(held.begin(), held.end(), add) != held.end(); };
    reconcile_workspace_tree(*conn, ws, "W1", ops, walk);
    EXPECT_EQ(shown(ops), (std::vector<std::string>{"Design wsf:gone Gone", "Design/Gone wsfile:g2 g2.txt"}));
}

TEST_F(ReconcileTest, AParentLoopStopsTheSubtreeWithAWarning) {
    folder("x", "W1", "y", "X");
    folder("y", "W1", "x", "Y");
    std::vector<cfo::PlaceholderOp> ops;
    ReconcileWalk walk;
    std::set<std::string> visited;
    log::Capture capture;
    // Starting in x, the walk adds y, goes down into it and adds x once more, then stops because x
    // is already on the current path. The loop therefore ends after two Adds.
    queue_subtree(*conn, root / "Design" / "X", "W1", "x", ops, walk, visited);
    EXPECT_EQ(shown(ops), (std::vector<std::string>{"Design/X wsf:y Y", "Design/X/Y wsf:x X"}));
    EXPECT_TRUE(capture.contains("queue_subtree: folder parent cycle; stopping descent"));
    // The ids are gone from the set once the call returns, so it tracks the current descent and
    // doesn't grow into a record of all folders seen.
    EXPECT_TRUE(visited.empty());
}

TEST_F(ReconcileTest, APlaceholderCarriesTheExpectedIdentityOnlyWithItsKindAndId) {
    dir_placeholder("", "Acme", "org:o1");
    fs::create_directories(b("Plain"));
    using Id = cfo::PlaceholderIdentity;
    EXPECT_TRUE(placeholder_has_identity(root / "Acme", Id::org("o1")));
    EXPECT_FALSE(placeholder_has_identity(root / "Acme", Id::org("o2")));
    // The same id under another kind: o1 as a workspace is not o1 as an organisation.
    EXPECT_FALSE(placeholder_has_identity(root / "Acme", Id::workspace("o1")));
    EXPECT_FALSE(placeholder_has_identity(root / "Plain", Id::org("o1")));
    // A path that doesn't exist gives a plain false, so callers need no existence check
    // beforehand.
    EXPECT_FALSE(placeholder_has_identity(root / "Missing", Id::shares_dir()));
}

}  // namespace
}  // namespace quilta::local
