// Change records of a stored batch turned into placeholder operations, and the descent guard.
#include <sqlite3.h>

#include "sync/diff_emit/changes.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using stored::PlaceholderOpSink;
using stored::drain_placeholder_op_sink;
using cloud_filter::AddOp;
using cloud_filter::ItemKind;
using cloud_filter::ItemMetadata;
using cloud_filter::RenameOp;
using cloud_filter::UpdateOp;
using FA = FileChange::Added;
using FP = FileChange::PathChanged;
using FU = FileChange::Updated;
using DA = FolderChange::Added;
using DP = FolderChange::PathChanged;

// Feeds made-up persist results to the four diff emitters and compares the placeholder operations
// they push with the expected ones. An emitter runs the persist step, looks up the row and paths
// of each change it reports, and puts add, update or rename operations into the sink, which the
// tests then drain. ChangesTest fills the database those lookups read; ShareFileBatchTest also
// writes during the persist step, to watch the transaction around it. The last test turns to the
// pending jobs that keep a sync out of a folder.
PersistFilesStep files_double(std::vector<FileChange> changes, bool row_lost = false) {
    return [=] { return Result<PersistedFiles>(PersistedFiles{changes, row_lost}); };
}
// The changes are captured by value, so the step can be called after the argument is gone. The
// flag for a lost row stays false here; that path is tried with files.
PersistFoldersStep folders_double(std::vector<FolderChange> changes) {
    return [=] { return Result<PersistedFolders>(PersistedFolders{changes, false}); };
}

class ChangesTest : public SyncDbTest {
protected:
    // A row at the top level has its container's id as parent. "nested" sits in F2, which sits in
    // F1, and so resolves to Docs/Deep/n.txt.
    void SetUp() override {
        SyncDbTest::SetUp();
        org("O1", "Acme", "acme");
        org("O2", "Hidden Org", "hidden", false);
        workspace("W1", "Design", "acme");
        folder("workspace", "F1", "W1", "W1", "Docs");
        folder("workspace", "F2", "W1", "F1", "Deep");
        file("workspace", "top", "W1", "W1", "top.txt", 11);
        file("workspace", "nested", "W1", "F2", "n.txt", 22);
        share("S1", "Team");
        folder("share", "SF1", "S1", "S1", "Inbox");
        file("share", "stop", "S1", "S1", "s.txt", 33);
        // Belongs to O2, the organisation set up as hidden, so the path of anything in this share
        // stays unresolved.
        share("S2", "Hidden", "r", std::nullopt, "O2");
        file("share", "hidden", "S2", "S2", "h.txt");
        // Workspaces lie under the name of their organisation, shares under one common folder
        // whoever owns them.
        ws = root / "Acme" / "Design";
        sh = root / "Shared with me" / "Team";
    }
    static ItemMetadata file_meta(const std::string& name, std::uint64_t size) {
        return {name, ItemKind::File, size, "2026-01-02T03:04:05Z", "2026-02-03T04:05:06Z", true};
    }
    static ItemMetadata dir_meta(const std::string& name) { return {name, ItemKind::Directory, 0, "c", "m", true}; }

    fs::path ws, sh;
    // Draining empties it, so each check in a test sees just the operations pushed since the one
    // before.
    PlaceholderOpSink sink;
};

TEST_F(ChangesTest, EachRecordBecomesItsOperation) {
    enum Emitter { WsFiles, WsFolders, ShFiles, ShFolders };
    // A PathChanged record carries the old parent and old name; the new path comes from the stored
    // row. For "nested" with F1 and "old.txt" that gives Docs/old.txt to Docs/Deep/n.txt. With its
    // fourth member true an update follows the rename, addressed to the new path because the file
    // has moved by then.
    const struct {
        const char* what;
        Emitter emitter;
        std::vector<FileChange> files;
        std::vector<FolderChange> folders;
        // Empty when the record is skipped, and also when the old and new paths are equal and
        // there is nothing to move.
        std::vector<PlaceholderOp> expected;
        // Null demands silence: the case then fails on any captured line.
        const char* logged = nullptr;
    } cases[] = {
        {"top-level file added", WsFiles, {{FA{"top"}}}, {}, {AddOp{ws, "wsfile:top", file_meta("top.txt", 11)}}},
        {"nested file added", WsFiles, {{FA{"nested"}}}, {}, {AddOp{ws / "Docs/Deep", "wsfile:nested", file_meta("n.txt", 22)}}},
        {"file updated", WsFiles, {{FU{"top"}}}, {}, {UpdateOp{ws / "top.txt", "wsfile:top", file_meta("top.txt", 11)}}},
        {"file moved between folders", WsFiles, {{FP{"nested", "F1", "old.txt"}}}, {},
         {RenameOp{ws / "Docs/old.txt", ws / "Docs/Deep/n.txt", "wsfile:nested"}}},
        {"equal paths", WsFiles, {{FP{"top", "W1", "top.txt"}}}, {}, {}},
        {"renamed and changed", WsFiles, {{FP{"top", "W1", "old.txt", true}}}, {},
         {RenameOp{ws / "old.txt", ws / "top.txt", "wsfile:top"},
          UpdateOp{ws / "top.txt", "wsfile:top", file_meta("top.txt", 11)}}},
        {"old name with a slash", WsFiles, {{FP{"top", "W1", "a/b"}}}, {}, {},
         "diff_emit: rename source name cannot be a path component; skipping"},
        {"added row gone", WsFiles, {{FA{"ghost"}}}, {}, {}, "diff_emit: workspace_file_added \u2014 row not found"},
        {"updated row gone", WsFiles, {{FU{"ghost"}}}, {}, {}, "diff_emit: workspace_file_updated \u2014 row not found"},
        {"old parent gone", WsFiles, {{FP{"top", "GONE", "x"}}}, {}, {}, "diff_emit: old parent path unresolved"},
        {"folder added", WsFolders, {}, {{DA{"F1"}}}, {AddOp{ws, "wsf:F1", dir_meta("Docs")}}},
        {"folder renamed at the top", WsFolders, {}, {{DP{"F1", "W1", "Old"}}}, {RenameOp{ws / "Old", ws / "Docs", "wsf:F1"}}},
        {"folder row gone", WsFolders, {}, {{DA{"ghost"}}}, {}, "diff_emit: workspace_folder_added \u2014 row not found"},
        {"share file added", ShFiles, {{FA{"stop"}}}, {}, {AddOp{sh, "shfile:stop", file_meta("s.txt", 33)}}},
        {"share file updated", ShFiles, {{FU{"stop"}}}, {}, {UpdateOp{sh / "s.txt", "shfile:stop", file_meta("s.txt", 33)}}},
        {"share file in a hidden share", ShFiles, {{FA{"hidden"}}}, {}, {}, "diff_emit: share parent path unresolved"},
        {"share file renamed into a folder", ShFiles, {{FP{"stop", "SF1", "was.txt"}}}, {},
         {RenameOp{sh / "Inbox/was.txt", sh / "s.txt", "shfile:stop"}}},
        {"share folder renamed", ShFolders, {}, {{DP{"SF1", "S1", "Old"}}}, {RenameOp{sh / "Old", sh / "Inbox", "shf:SF1"}}},
        {"share folder added", ShFolders, {}, {{DA{"SF1"}}}, {AddOp{sh, "shf:SF1", dir_meta("Inbox")}}},
        {"share folder row gone", ShFolders, {}, {{DA{"ghost"}}}, {}, "diff_emit: share_folder_added \u2014 row not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, since lines from the case before would break the check for
        // silence.
        log::Capture capture;
        VoidResult outcome;
        switch (c.emitter) {
            case WsFiles: outcome = emit_workspace_file_diffs(conn(), "W1", files_double(c.files), sink); break;
            case WsFolders: outcome = emit_workspace_folder_diffs(conn(), "W1", folders_double(c.folders), sink); break;
            case ShFiles: outcome = emit_share_file_diffs(conn(), "S1", files_double(c.files), sink); break;
            case ShFolders: outcome = emit_share_folder_diffs(conn(), "S1", folders_double(c.folders), sink); break;
        }
        // Holds for the skipped records too: a row that has gone or a path that does not resolve
        // is logged, but is no failure of the batch.
        EXPECT_TRUE(outcome);
        EXPECT_EQ(texts(drain_placeholder_op_sink(sink)), texts(c.expected));
        if (c.logged) EXPECT_EQ(lines_with(capture, c.logged).size(), 1u) << c.logged;
        else EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    }
}

TEST_F(ChangesTest, AnUnresolvedRecordIsSkippedAndTheRestEmitted) {
    // The bad record stands first, so an emitter that stopped at it would push nothing. The other
    // two keep the order of the batch.
    ASSERT_TRUE(emit_workspace_file_diffs(conn(), "W1", files_double({{FA{"ghost"}}, {FU{"nested"}}, {FA{"top"}}}), sink));
    EXPECT_EQ(texts(drain_placeholder_op_sink(sink)),
              texts({UpdateOp{ws / "Docs/Deep/n.txt", "wsfile:nested", file_meta("n.txt", 22)},
                     AddOp{ws, "wsfile:top", file_meta("top.txt", 11)}}));
}

TEST_F(ChangesTest, ABatchNotStoredWholeIsReportedSoTheFolderCountsAsUnlisted) {
    // The persist step's error must come back word for word from each of the four emitters, with
    // nothing in the sink.
    PersistFilesStep failing = [] { return Result<PersistedFiles>(fail("database is locked")); };
    PersistFoldersStep failing_folders = [] { return Result<PersistedFolders>(fail("database is locked")); };
    EXPECT_EQ(emit_workspace_file_diffs(conn(), "W1", failing, sink).error().message, "database is locked");
    EXPECT_EQ(emit_workspace_folder_diffs(conn(), "W1", failing_folders, sink).error().message, "database is locked");
    EXPECT_EQ(emit_share_file_diffs(conn(), "S1", failing, sink).error().message, "database is locked");
    EXPECT_EQ(emit_share_folder_diffs(conn(), "S1", failing_folders, sink).error().message, "database is locked");
    EXPECT_TRUE(drain_placeholder_op_sink(sink).empty());

    // The rows that were stored still get their operations; the outcome still says "not stored".
    auto lost = emit_workspace_file_diffs(conn(), "W1", files_double({{FA{"top"}}}, true), sink);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, kBatchRowLost);
    // A failed outcome therefore does not mean an empty sink: the operation for the stored row is
    // already in it.
    EXPECT_EQ(drain_placeholder_op_sink(sink).size(), 1u);
    // The flag alone is enough to fail the batch, even with no changes to report.
    EXPECT_FALSE(emit_share_file_diffs(conn(), "S1", files_double({}, true), sink));
}

class ShareFileBatchTest : public ChangesTest {
protected:
    // Writes a row inside the emitter's transaction, as the share persist step does.
    PersistFilesStep writing_double(bool* inside) {
        // `inside` is kept as a pointer, so the caller's bool must live until the emitter has run
        // the step.
        return [this, inside]() -> Result<PersistedFiles> {
            *inside = conn().in_transaction();
            // Written through the same connection the emitter was given, so the row belongs to the
            // emitter's transaction and is undone with it.
            file("share", "new", "S1", "SF1", "new.txt", 5);
            return PersistedFiles{{{FA{"new"}}}, false};
        };
    }
    long long new_rows() { return scalar("SELECT COUNT(*) FROM share_files WHERE file_id = 'new'"); }
};

TEST_F(ShareFileBatchTest, OperationsFollowTheCommitOfTheEmittersOwnTransaction) {
    bool inside = false;
    ASSERT_TRUE(emit_share_file_diffs(conn(), "S1", writing_double(&inside), sink));
    // True here and false on the next line: the emitter opened the transaction before the step and
    // closed it before returning.
    EXPECT_TRUE(inside);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(new_rows(), 1);
    EXPECT_EQ(texts(drain_placeholder_op_sink(sink)), texts({AddOp{sh / "Inbox", "shfile:new", file_meta("new.txt", 5)}}));
}

TEST_F(ShareFileBatchTest, AFailedCommitLeavesTheRowsAsTheyWereAndPushesNothing) {
    log::Capture capture;
    // A commit hook that returns non-zero makes SQLite turn the COMMIT into a ROLLBACK, so the
    // failure comes after the step has written its row.
    sqlite3_commit_hook(conn().handle(), [](void*) { return 1; }, nullptr);
    bool inside = false;
    auto outcome = emit_share_file_diffs(conn(), "S1", writing_double(&inside), sink);
    // The hook stays on the connection until replaced, so it is taken off before anything else can
    // commit there.
    sqlite3_commit_hook(conn().handle(), nullptr, nullptr);
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message, ::testing::StartsWith("Failed to commit transaction: "));
    // The step did insert this row; zero shows that the rollback took it back. An add pushed
    // before the commit would now announce a file the database does not have.
    EXPECT_EQ(new_rows(), 0);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_TRUE(drain_placeholder_op_sink(sink).empty());
    EXPECT_EQ(lines_with(capture, "diff_emit: share file batch not stored").size(), 1u);
}

TEST_F(ShareFileBatchTest, AWriteLockHeldElsewhereFailsTheBeginAndPersistsNothing) {
    auto other = pool().get();
    ASSERT_TRUE(other);
    // IMMEDIATE takes the write lock at once, without a write. That the emitter fails at its own
    // begin shows it asks for the lock up front: a plain BEGIN would succeed, and `persist` would
    // be called.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    bool called = false;
    PersistFilesStep persist = [&] {
        called = true;
        return Result<PersistedFiles>(PersistedFiles{});
    };
    auto outcome = emit_share_file_diffs(conn(), "S1", persist, sink);
    // Comes ahead of the checks on `outcome`, so that a failing assertion cannot leave the lock
    // held.
    ASSERT_TRUE(other->exec("ROLLBACK"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Failed to begin transaction: database is locked");
    EXPECT_FALSE(called);
}

TEST_F(SyncDbTest, TheDescentGuardKeepsOutOfFoldersWithAPendingDeleteOrTransfer) {
    const std::string del = R"({"Delete":{"history_id":null}})";
    const std::string transfer = R"({"Transfer":{"dest_container_type":"share","dest_container_id":"S","dest_parent_id":"root"}})";
    add_job("delete", "FD", del);
    // A transfer already marked as pushed still keeps the sync out of its folder.
    add_job("transfer", "FT", transfer, "\"Pushed\"", "pushed");
    add_job("rename", "FR", R"({"Rename":{"old_name":"a","new_name":"b"}})");
    add_job("move", "FM", R"({"Move":{"old_parent_id":"p","new_parent_id":"q"}})");
    add_job("mkdir", "FK", R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"FK"}})");
    // The jobs are read once into a set, and both the guard and the single lookups below work from
    // it.
    auto pending = mutations::load_pending_set(conn(), "workspace", "W1");
    ASSERT_TRUE(pending) << pending.error().message;
    std::vector<storage::ListedFolder> listed;
    for (const char* id : {"FT", "FR", "FD", "FX", "FM", "FK"}) {
        storage::ListedFolder folder;
        folder.id = id;
        listed.push_back(folder);
    }
    // The answer follows the order of the listing, not of the jobs: FD's job was added first, yet
    // FT comes out ahead. Renames, moves and new folders do not block descent.
    EXPECT_EQ(collect_pending_delete_folders(listed, *pending), (std::vector<std::string>{"FT", "FD"}));
    // FR is in the pending set although the guard let it through, so the guard goes by the kind of
    // job and not by mere presence. FX has no job, and its lookup gives null.
    EXPECT_NE(find_pending_entry(*pending, "FR"), nullptr);
    EXPECT_EQ(find_pending_entry(*pending, "FX"), nullptr);
}

}  // namespace
}  // namespace quilta::sync::testing
