// Deletes of swept rows, the stored subtree of a swept folder, and the node id set.
#include "sync/diff_emit/deletes.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using stored::PlaceholderOpSink;
using stored::drain_placeholder_op_sink;
using cloud_filter::DeleteOp;

// Checks how deleted database rows turn into placeholder delete operations, how the stored subtree
// below a folder is collected, and how record ids become a set. The fixture seeds one workspace
// and one share, each with one folder, and keeps the local paths the expected operations are built
// from. The emit functions resolve the parent's path through the connection and push into `sink`,
// which a test drains and compares as text. The subtree walks fill two row vectors instead, so
// those tests compare ids and their order.
class DeletesTest : public SyncDbTest {
protected:
    void SetUp() override {
        SyncDbTest::SetUp();
        org("O1", "Acme", "acme");
        workspace("W1", "Design", "acme");
        folder("workspace", "F1", "W1", "W1", "Docs");
        share("S1", "Team");
        folder("share", "SF1", "S1", "S1", "Inbox");
        // The workspace lies under its organisation's name, found through the "acme" key both rows
        // carry, while the share lies under a fixed directory.
        ws = root / "Acme" / "Design";
        sh = root / "Shared with me" / "Team";
    }
    fs::path ws, sh;
    PlaceholderOpSink sink;
};

TEST_F(DeletesTest, EachDeletedRowBecomesOneDeleteOrALoggedSkip) {
    const struct {
        const char* what;
        bool share;
        std::string parent, name;
        std::vector<PlaceholderOp> expected;
        const char* logged = nullptr;
    } cases[] = {
        {"top-level workspace row", false, "W1", "a.txt", {DeleteOp{ws / "a.txt"}}},
        {"row in a folder", false, "F1", "b", {DeleteOp{ws / "Docs/b"}}},
        {"top-level share row", true, "S1", "c.txt", {DeleteOp{sh / "c.txt"}}},
        {"share row in a folder", true, "SF1", "d", {DeleteOp{sh / "Inbox/d"}}},
        {"parent row gone", false, "GONE", "x", {}, "diff_emit: delete parent path unresolved"},
        {"share parent row gone", true, "GONE", "x", {}, "diff_emit: share delete parent path unresolved"},
        {"name with a slash", false, "W1", "a/b", {}, "diff_emit: delete target name cannot be a path component; skipping"},
        {"share name that is a dot name", true, "S1", "..", {},
         "diff_emit: delete target name cannot be a path component; skipping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::Capture capture;
        if (c.share) emit_share_delete_ops(sink, conn(), "S1", c.parent, c.name);
        else emit_workspace_delete_ops(sink, conn(), "W1", c.parent, c.name);
        // Draining also empties the sink for the next case, which expects nothing but its own
        // operation.
        EXPECT_EQ(texts(drain_placeholder_op_sink(sink)), texts(c.expected));
        // A skip has to leave exactly one line with its reason, and a row that does become a
        // delete must log nothing.
        if (c.logged) EXPECT_EQ(lines_with(capture, c.logged).size(), 1u);
        else EXPECT_TRUE(capture.lines().empty());
    }
}

TEST_F(DeletesTest, AParentDeletedEarlierInTheTransactionLeavesItsChildWithoutADelete) {
    folder("workspace", "F2", "W1", "F1", "Sub");
    exec("BEGIN IMMEDIATE");
    // The emit call shares this connection and so sees F1 as gone before any commit. F2 is still
    // stored and names F1 as its parent, which is why resolution breaks at F1 and the logged
    // detail says wsf:F1.
    exec("DELETE FROM workspace_folders WHERE folder_id = 'F1'");
    log::Capture capture;
    emit_workspace_delete_ops(sink, conn(), "W1", "F2", "child.txt");
    exec("ROLLBACK");
    EXPECT_TRUE(drain_placeholder_op_sink(sink).empty());
    ASSERT_EQ(lines_with(capture, "diff_emit: delete parent path unresolved").size(), 1u);
    EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr("identifier not found: wsf:F1"));
}

std::vector<std::string> ids(const std::vector<ChildRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST_F(DeletesTest, TheSubtreeWalkCollectsFilesLevelFirstAndFoldersAfterTheirDescendants) {
    // A -> B -> {f, C}; A also holds g, a protected file p and a protected folder P with its own subtree.
    folder("workspace", "A", "W1", "W1", "A");
    folder("workspace", "B", "W1", "A", "B");
    file("workspace", "g", "W1", "A", "g");
    file("workspace", "f", "W1", "B", "f");
    folder("workspace", "C", "W1", "B", "C");
    file("workspace", "p", "W1", "A", "p");
    folder("workspace", "P", "W1", "A", "P");
    file("workspace", "under-P", "W1", "P", "u");
    folder("share", "SA", "S1", "S1", "A");
    folder("share", "SB", "S1", "SA", "B");
    file("share", "sf", "S1", "SB", "f");

    // With p and P protected, A gives g and f only: P is not entered, so under-P stays out as
    // well. C comes before B because folders are listed after what they contain. Protecting p does
    // not set the flag for C, since p is not below C.
    const struct {
        const char* what;
        bool share;
        std::string start;
        mutations::NodeIdSet protected_ids;
        std::vector<std::string> files, folders;
        bool passed_protected;
    } cases[] = {
        {"nothing protected below B", false, "B", {}, {"f"}, {"C"}, false},
        {"A with a protected file and folder", false, "A", {"p", "P"}, {"g", "f"}, {"C", "B"}, true},
        {"A unprotected", false, "A", {}, {"g", "p", "f", "under-P"}, {"C", "B", "P"}, false},
        {"empty folder", false, "C", {"p"}, {}, {}, false},
        {"share twin", true, "SA", {}, {"sf"}, {"SB"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ChildRow> files, folders;
        auto walk = c.share ? collect_share_subtree_rows(conn(), "S1", c.start, c.protected_ids, files, folders)
                            : collect_workspace_subtree_rows(conn(), "W1", c.start, c.protected_ids, files, folders);
        ASSERT_TRUE(walk) << walk.error().message;
        EXPECT_EQ(ids(files), c.files);
        EXPECT_EQ(ids(folders), c.folders);
        EXPECT_EQ(walk->passed_protected, c.passed_protected);
    }
}

TEST_F(DeletesTest, AStoredParentCycleOrAnOverDeepTreeEndsTheWalkWithAnError) {
    // X names Y as its parent and Y names X, so the walk from X meets Y and then X again.
    folder("workspace", "X", "W1", "Y", "x");
    folder("workspace", "Y", "W1", "X", "y");
    std::vector<ChildRow> files, folders;
    auto cycle = collect_workspace_subtree_rows(conn(), "W1", "X", {}, files, folders);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().message, "Stored folder X is its own ancestor below X");

    std::string parent = "F1";
    // The loop runs for i = 0 to 128 and chains 129 folders, so L128 lies 129 levels below F1, one
    // more than allowed. Seen from L0 the same chain is 128 levels deep.
    for (std::size_t i = 0; i <= kMaxSubtreeLevels; ++i) {
        folder("workspace", fmt::format("L{}", i), "W1", parent, "l");
        parent = fmt::format("L{}", i);
    }
    files.clear();
    folders.clear();
    auto deep = collect_workspace_subtree_rows(conn(), "W1", "F1", {}, files, folders);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "Stored subtree of F1 is deeper than 128 levels");
    files.clear();
    folders.clear();
    // 128 levels below the start still walk.
    ASSERT_TRUE(collect_workspace_subtree_rows(conn(), "W1", "L0", {}, files, folders));
    // One folder per level, so the count equals the depth.
    EXPECT_EQ(folders.size(), kMaxSubtreeLevels);
}

TEST(CollectNodeIdSet, HoldsEachRecordsIdOnce) {
    struct Record {
        std::string node_id;
        int strikes;
    };
    const std::vector<Record> records{{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(collect_node_id_set(records, &Record::node_id), (mutations::NodeIdSet{"a", "b"}));
}

}  // namespace
}  // namespace quilta::sync::testing
