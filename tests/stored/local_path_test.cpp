// Local paths of stored items: the folder chain walked up to the container, joined under the root.
#include "stored/local_path.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace quilta::stored::testing {
namespace {

namespace fs = std::filesystem;
using sync::testing::SyncDbTest;
using cloud_filter::PlaceholderIdentity;
using I = PlaceholderIdentity;

// Resolves stored identities to paths against a small seeded tree and compares the path or the
// error text. Workspace W1 under the organisation Acme and share S1 hold the chains that resolve.
// The other rows each break one condition, such as a parent without a row, a loop or a share that
// must not be shown. The later tests build a chain at the depth limit, and call the joining
// functions directly without a database.
class LocalPathTest : public SyncDbTest {
protected:
    void SetUp() override {
        SyncDbTest::SetUp();
        org("O1", "Acme", "acme");
        org("O2", "Hidden Org", "hidden", false);
        // The workspace is tied to its organisation by the domain "acme". Its folder name differs
        // from its display name, so a path built from the wrong one is noticed.
        workspace("W1", "Design", "acme", "r", "design-folder");
        workspace("W2", "Orphan", std::nullopt);
        folder("workspace", "F1", "W1", "W1", "Docs");
        folder("workspace", "F2", "W1", "F1", "Deep");
        file("workspace", "top", "W1", "W1", "top.txt");
        file("workspace", "nested", "W1", "F2", "n.txt");
        file("workspace", "lost", "W1", "GONE", "lost.txt");
        // The hex escape ends at z, which is not a hex digit, so the name has three characters: a,
        // U+0001 and z.
        folder("workspace", "BAD", "W1", "W1", "a\x01z");
        file("workspace", "under-bad", "W1", "BAD", "ok.txt");
        // C1 and C2 are each other's parent, so the walk never reaches W1 and ends at the depth
        // limit.
        folder("workspace", "C1", "W1", "C2", "loop1");
        folder("workspace", "C2", "W1", "C1", "loop2");
        share("S1", "Team");
        folder("share", "SF1", "S1", "S1", "Inbox");
        file("share", "sfile", "S1", "SF1", "s.txt");
        // S2, S3 and S4 each fail the visible external share test for a different reason: a hidden
        // organisation, a workspace of their own, and the folder MOUNT that points at the share.
        share("S2", "In hidden org", "r", std::nullopt, "O2");
        share("S3", "Internal", "r", "W1");
        share("S4", "Mounted");
        folder("workspace", "MOUNT", "W1", "W1", "mount", "S4");
    }

    // Folds path and error into one string so that a single table column can hold either outcome.
    // The prefix keeps an error from being mistaken for a path.
    std::string resolve(const I& identity) {
        auto path = resolve_node_local_path(conn(), identity);
        if (!path) return "error: " + path.error().message();
        return path->string();
    }
};

TEST_F(LocalPathTest, EveryKindOfIdentityResolvesOrNamesWhatIsMissing) {
    const std::string r = root.string();
    const struct {
        I identity;
        std::string expected;
    } cases[] = {
        {I::root(), r},
        {I::shares_dir(), r + "/Shared with me"},
        {I::org("O1"), r + "/Acme"},
        {I::org("nope"), "error: identifier not found: org:nope"},
        // The workspace's display name, not its folder_name.
        {I::workspace("W1"), r + "/Acme/Design"},
        {I::workspace("W2"), "error: identifier not found: ws:W2 (no org)"},
        {I::workspace("W9"), "error: identifier not found: ws:W9"},
        {I::workspace_file("top"), r + "/Acme/Design/top.txt"},
        {I::workspace_folder("F2"), r + "/Acme/Design/Docs/Deep"},
        {I::workspace_file("nested"), r + "/Acme/Design/Docs/Deep/n.txt"},
        // The missing row named is the parent's, not the file's.
        {I::workspace_file("lost"), "error: identifier not found: wsf:GONE"},
        {I::workspace_file("nofile"), "error: identifier not found: wsfile:nofile"},
        {I::share("S1"), r + "/Shared with me/Team"},
        {I::share_file("sfile"), r + "/Shared with me/Team/Inbox/s.txt"},
        {I::share_folder("nope"), "error: identifier not found: shf:nope"},
        {I::share_file("nope"), "error: identifier not found: shfile:nope"},
        {I::share("S2"), "error: identifier not found: share:S2 (not a visible external share)"},
        {I::share("S3"), "error: identifier not found: share:S3 (not a visible external share)"},
        {I::share("S4"), "error: identifier not found: share:S4 (not a visible external share)"},
        // No partial path: the refused name and the check's reason.
        {I::workspace_file("under-bad"),
         "error: name \"a\\u{1}z\" cannot be a path component: it contains the control character U+0001"},
        {I::workspace_folder("C1"), "error: identifier not found: wsf:C1 \u2014 folder chain exceeded MAX_DEPTH=128"},
    };
    // The formatted identity names the failing case, since all cases share this one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.identity), c.expected) << cloud_filter::fmt_placeholder_identity(c.identity);
}

TEST_F(LocalPathTest, AWalkOf128StepsResolvesAndOneOf129Fails) {
    // A file under 126 folders takes 128 steps (file, folders, workspace); one more folder, 129.
    std::string parent = "W1";
    std::string expected = root.string() + "/Acme/Design";
    // Creates D0 to D126, 127 folders, each inside the one before. They all have the name "d", so
    // each folder on the path adds the same "/d".
    for (int i = 0; i < 127; ++i) {
        const std::string id = fmt::format("D{}", i);
        folder("workspace", id, "W1", parent, "d");
        parent = id;
        // At i = 125 the parent is the 126th folder, so the file placed here needs 1 + 126 + 1 =
        // 128 steps. The expected path stops growing here, with 126 "/d" parts; D126 serves the
        // failing case alone.
        if (i == 125) {
            file("workspace", "at128", "W1", parent, "f");
            expected += "/d";
        } else if (i < 125) {
            expected += "/d";
        }
    }
    file("workspace", "at129", "W1", parent, "f");
    EXPECT_EQ(resolve(I::workspace_file("at128")), expected + "/f");
    // The error names the identity the walk started from, not the folder where it gave up, unlike
    // the missing parent case, which names the parent.
    EXPECT_EQ(resolve(I::workspace_file("at129")),
              "error: identifier not found: wsfile:at129 \u2014 folder chain exceeded MAX_DEPTH=128");
}

TEST(BuildPathUnderRoot, JoinsRootMostFirstAndRefusesWhatCannotBeAComponent) {
    const fs::path root = "/home/u/Quilta";
    // Leaf first, the order in which a walk up the parents meets the names; the join has to
    // reverse it.
    const std::vector<std::string> names{"leaf", "mid", "top"};
    auto joined = build_path_under_root(root, names);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, root / "top" / "mid" / "leaf");

    for (const std::string bad : {"..", "a/b", ""}) {
        // The bad name comes after a good one in the list, so the check must cover more than the
        // first entry.
        const std::vector<std::string> with_bad{"leaf", bad};
        auto refused = build_path_under_root(root, with_bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind(), skyvane::ProviderError::Kind::InvalidName);
        // The error carries the refused name itself, so a caller can report it without parsing the
        // message.
        EXPECT_EQ(refused.error().text(), bad);
    }
    auto plain = join_name_component(root, "x.txt");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, root / "x.txt");
    // A single dot would add no level to the path, so it is refused like the two dots above.
    EXPECT_FALSE(join_name_component(root, "."));
}

}  // namespace
}  // namespace quilta::stored::testing
