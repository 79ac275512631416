// The end-of-cycle reconciliation over fixture trees: the operations each step builds, its
// counters, and the tree once the real commit has applied them.
#include <gtest/gtest.h>

#include "cloud_filter/quarantine.hpp"
#include "placeholders/commit.hpp"
#include "sync/reconcile_placeholders.hpp"
#include "tests/reconcile/reconcile_fixture.hpp"

namespace quilta::sync {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using testing::ReconcileTest;
using Strings = std::vector<std::string>;

// The cases share one account and differ in what stands on disk before the pass. The third shows
// that a plain directory does not count as a placeholder: Acme and Acme/Design exist by name, yet
// both are queued as adds and counted, giving 1 organisation and 2 workspaces. "Shared with me"
// has an add of its own in the first case but is in neither of the two counters checked.
TEST_F(ReconcileTest, MissingTopLevelFoldersAreAddedWithEveryJoinedWorkspaceOfAMissingOrganisation) {
    struct Case {
        std::string name;
        std::function<void()> tree;
        Strings ops;
        std::uint64_t orgs, workspaces;
    };
    const std::vector<Case> cases = {
        {"nothing on disk", [] {}, {"add Acme org:o1", "add Acme/Design ws:w1", "add Acme/Ops ws:w2", "add Shared with me shares"}, 1, 2},
        {"one workspace missing",
         [&] {
             dir_placeholder("", "Acme", "org:o1");
             dir_placeholder("Acme", "Ops", "ws:w2");
             dir_placeholder("", "Shared with me", "shares");
         },
         {"add Acme/Design ws:w1"}, 0, 1},
        {"a plain folder where the organisation belongs",
         [&] {
             plain_dir("Acme/Design");
             dir_placeholder("", "Shared with me", "shares");
         },
         {"add Acme org:o1", "add Acme/Design ws:w1", "add Acme/Ops ws:w2"}, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The operations are described and never committed, so the disk changes through the case's
        // own tree alone. Without the clear, folders from the case before would hide missing ones.
        clear_root();
        c.tree();
        // field() reads the first matching log line, so a line left from the previous case would
        // be compared instead of this one.
        logs.clear();
        EXPECT_EQ(describe(recover_top_level(*conn)), c.ops);
        // field() gives 999 when the line was not logged. The expected 0 of the second case
        // therefore also proves that the line was written, not just that nothing was counted.
        EXPECT_EQ(field("recover_top_level: missing top-level placeholders detected", "orgs_recovered"), c.orgs);
        EXPECT_EQ(field("recover_top_level: missing top-level placeholders detected", "workspaces_recovered"), c.workspaces);
    }
    clear_root();
    skeleton();
    logs.clear();
    EXPECT_TRUE(recover_top_level(*conn).empty());
    EXPECT_TRUE(logs.contains("recover_top_level: no missing top-level placeholders"));
}

TEST_F(ReconcileTest, AMissingSharedFolderIsAddedAheadOfItsSharesInTheFirstCommit) {
    dir_placeholder("", "Acme", "org:o1");
    dir_placeholder("Acme", "Design", "ws:w1");
    dir_placeholder("Acme", "Ops", "ws:w2");
    share("s1", "Plans", "shared");
    share("s2", "Budget", "shared");
    std::vector<Strings> commits;
    std::vector<cfo::PlaceholderOp> ops;
    // The callback receives the batch that has to reach the disk first. What the pass leaves for
    // the caller to commit is appended to ops.
    reconcile_placeholder_tree(*conn, {true, true, true}, ops, [&](std::vector<cfo::PlaceholderOp> first) {
        // The description has to be taken before the batch is moved into the commit.
        commits.push_back(describe(first));
        placeholders::commit_diff(*app, std::move(first));
    });
    ASSERT_EQ(commits.size(), 1u);
    // The parent folder comes ahead of its shares because a share's add names "Shared with me" as
    // its parent path. The shares then follow in the order s1, s2, while names_in below gives the
    // names sorted.
    EXPECT_EQ(commits[0], (Strings{"add Shared with me shares", "add Shared with me/Plans share:s1",
                                   "add Shared with me/Budget share:s2"}));
    EXPECT_EQ(names_in("Shared with me"), (Strings{"Budget", "Plans"}));
    EXPECT_TRUE(ops.empty());

    // An account in step: nothing to commit, every step says so.
    commits.clear();
    logs.clear();
    // This callback records without committing. Even an empty batch would leave an entry in
    // commits, so the check below also requires that the callback is not called when there is
    // nothing to commit.
    reconcile_placeholder_tree(*conn, {true, true, true}, ops, [&](auto first) { commits.push_back(describe(first)); });
    EXPECT_TRUE(commits.empty());
    EXPECT_TRUE(ops.empty());
    for (auto line : {"recover_top_level: no missing top-level placeholders", "reconcile_shares_dir: external shares in sync",
                      "reconcile_workspace_contents: workspace trees in sync", "cleanup_top_level: no stale placeholders found"})
        EXPECT_TRUE(logs.contains(line)) << line;
}

// A slash cannot be part of a folder name, so no path can be built for o2. The pass must neither
// queue an add for it nor go on to w3 below it.
TEST_F(ReconcileTest, AnOrganisationNameThatCannotExistIsQuarantinedEveryPassAndItsWorkspacesAreNotLookedAt) {
    org("o2", "Bad/Name", "bad");
    workspace("w3", "Inside", "bad");
    skeleton();
    // Nothing is cleared between the passes. The second must again end with exactly one entry, so
    // repeated cycles do not pile up duplicates for the same organisation.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(recover_top_level(*conn).empty()) << pass;
        const auto q = cfo::quarantine_snapshot();
        ASSERT_EQ(q.size(), 1u) << pass;
        // The quarantine path is a label for display built from the raw name, not a folder on
        // disk. The identifier is what ties the entry to its row.
        EXPECT_EQ(q[0].path, root / "<org: Bad/Name>");
        EXPECT_EQ(q[0].identifier, "org:o2");
    }
    EXPECT_TRUE(reconcile_workspace_contents(*conn).empty());
}

TEST_F(ReconcileTest, AnUnreadablePlaceholderCountsAsPresent) {
    skeleton();
    // One read is made to fail, and the warning below shows that Acme's read takes the fault. Were
    // Acme taken as missing, the result would start with "add Acme org:o1" and list both
    // workspaces. Taken as present, it still has its workspaces checked, and the one really gone
    // is found.
    front->faults().fail_next(cf::FaultPoint::GetPlaceholderInfo);
    fs::remove_all(b("Acme/Ops"));
    EXPECT_EQ(describe(recover_top_level(*conn)), (Strings{"add Acme/Ops ws:w2"}));
    auto warned = lines_of("reconcile: cannot read placeholder state \u2014 assuming present for this cycle");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["path"], (root / "Acme").string());
}

// Each entry stands for one rule: s1 has a new name, s2 differs in letter case alone, s9 has no
// row, and the plain folder, the plain file and the placeholder with a non-share identity are not
// this step's to remove.
TEST_F(ReconcileTest, ShareFoldersFollowTheListingAndStaleOnesGoOnlyAfterCompleteListings) {
    skeleton();
    share("s1", "Plans 2025", "shared");
    share("s2", "budget", "shared");
    dir_placeholder("Shared with me", "Plans", "share:s1");
    dir_placeholder("Shared with me", "Budget", "share:s2");
    dir_placeholder("Shared with me", "Gone", "share:s9");
    plain_dir("Shared with me/my own folder");
    plain_file("Shared with me/notes.txt", "mine");
    dir_placeholder("Shared with me", "Stray", "wsf:x");

    // Renames rest on rows that were found, so they are expected whatever the listings say. A
    // missing row proves a share gone only when the listings are complete, which is why the delete
    // is held back.
    const Strings renames{"rename Shared with me/Plans > Shared with me/Plans 2025 share:s1",
                          "rename Shared with me/Budget > Shared with me/budget share:s2"};
    struct Case {
        bool orgs, shares;
        std::uint64_t refused;
    };
    // Either flag being false is enough to withhold the delete. The refused count is 1, for Gone;
    // Stray and the plain items are not counted. Nothing is committed here, so both rounds and the
    // complete pass below start from the same folders.
    for (auto c : {Case{true, false, 1}, Case{false, true, 1}}) {
        logs.clear();
        EXPECT_EQ(describe(reconcile_shares_dir(*conn, c.orgs, c.shares)), renames);
        EXPECT_EQ(field("reconcile_shares_dir: container listing incomplete this cycle \u2014 declining to judge unexpected "
                        "share placeholders",
                        "refused"),
                  c.refused);
        EXPECT_FALSE(logs.contains("reconcile_shares_dir: external shares in sync"));
    }
    logs.clear();
    auto ops = reconcile_shares_dir(*conn, true, true);
    Strings expected = renames;
    expected.push_back("delete Shared with me/Gone");
    EXPECT_EQ(describe(ops), expected);
    EXPECT_EQ(field("reconcile_shares_dir: external-share drift corrected", "renames"), 2u);
    EXPECT_EQ(field("reconcile_shares_dir: external-share drift corrected", "deletes"), 1u);

    placeholders::commit_diff(*app, std::move(ops));
    // names_in sorts capitals ahead of small letters, hence "budget" after "Stray". The case-only
    // rename has really changed the stored spelling.
    EXPECT_EQ(names_in("Shared with me"), (Strings{"Plans 2025", "Stray", "budget", "my own folder", "notes.txt"}));
    EXPECT_EQ(content_of("Shared with me/notes.txt"), "mine");
    logs.clear();
    // Stray is still there, and the step nevertheless reports the shares as in sync: a placeholder
    // of another kind is not share drift.
    EXPECT_TRUE(reconcile_shares_dir(*conn, true, true).empty());
    EXPECT_TRUE(logs.contains("reconcile_shares_dir: external shares in sync"));
}

TEST_F(ReconcileTest, APlainFolderWhereAStoredFolderBelongsIsAdoptedAndComparedInTheSamePass) {
    skeleton();
    // The third argument is the parent. The workspace's own id stands for its top level, so Drafts
    // and top.txt land directly in Acme/Design and inner.txt, with parent f1, inside Drafts.
    folder("f1", "w1", "w1", "Drafts");
    file("x1", "w1", "f1", "inner.txt", 4);
    file("x2", "w1", "w1", "top.txt", 2);
    // Writing this file also creates Drafts as a plain directory, which is the state under test.
    plain_file("Acme/Design/Drafts/mine.txt", "local");
    // The pass must not stop at the plain folder and leave its children to the next cycle: Drafts
    // is queued for adoption and inner.txt right after it, in one batch.
    auto ops = reconcile_workspace_contents(*conn);
    EXPECT_EQ(describe(ops), (Strings{"add Acme/Design/Drafts wsf:f1", "add Acme/Design/Drafts/inner.txt wsfile:x1",
                                      "add Acme/Design/top.txt wsfile:x2"}));
    // An adopted folder counts in both figures: Drafts, inner.txt and top.txt make 3 adds, and
    // Drafts alone makes 1 repaired.
    EXPECT_EQ(field("reconcile_workspace_contents: missing children queued", "adds"), 3u);
    EXPECT_EQ(field("reconcile_workspace_contents: missing children queued", "repaired"), 1u);
    placeholders::commit_diff(*app, std::move(ops));
    auto probed = cfo::probe_placeholder_identity(root / "Acme/Design/Drafts");
    // Both layers are checked before the double dereference below, and with ASSERT, since going on
    // without an identity would dereference an empty value.
    ASSERT_TRUE(probed && *probed);
    EXPECT_EQ(cfo::fmt_placeholder_identity(**probed), "wsf:f1");
    EXPECT_EQ(names_in("Acme/Design/Drafts"), (Strings{"inner.txt", "mine.txt"}));
    EXPECT_EQ(content_of("Acme/Design/Drafts/mine.txt"), "local");
    EXPECT_TRUE(reconcile_workspace_contents(*conn).empty());
}

// On a first sync the cycle's own Adds are still to be applied when the pass walks the tree: an
// Add equal to one of them is not queued a second time; one that differs (here a size the row no
// longer has) still is. The counters count every missing child all the same.
TEST_F(ReconcileTest, AnAddTheCycleAlreadyHoldsIsNotQueuedTwice) {
    skeleton();
    file("x1", "w1", "w1", "one.txt", 4);
    file("x2", "w1", "w1", "two.txt", 2);
    auto built = reconcile_workspace_contents(*conn);
    ASSERT_EQ(describe(built), (Strings{"add Acme/Design/one.txt wsfile:x1", "add Acme/Design/two.txt wsfile:x2"}));
    // This is a copy, so built keeps the right size of 2 while the cycle's list gets an add for
    // the same path and identity with 99.
    auto stale = std::get<cfo::AddOp>(built[1]);
    stale.metadata.size = 99;
    std::vector<cfo::PlaceholderOp> ops{built[0], stale};
    logs.clear();
    // The skeleton is complete and the callback commits nothing, so both files are still missing
    // on disk when the workspaces are walked.
    reconcile_placeholder_tree(*conn, {true, true, true}, ops, [](auto) {});
    EXPECT_EQ(describe(ops), (Strings{"add Acme/Design/one.txt wsfile:x1", "add Acme/Design/two.txt wsfile:x2",
                                      "add Acme/Design/two.txt wsfile:x2"}));
    ASSERT_EQ(ops.size(), 3u);
    // The operations already held keep their places and the fresh add goes to the end. Comparing
    // just path and identity would have dropped it and left the outdated size of 99 as the last
    // word.
    EXPECT_EQ(std::get<cfo::AddOp>(ops[2]).metadata.size, 2u);
    EXPECT_EQ(field("reconcile_workspace_contents: missing children queued", "adds"), 2u);
}

TEST_F(ReconcileTest, AStoredRenameNeverAppliedOnDiskIsAppliedUnlessTheNameIsTaken) {
    skeleton();
    folder("f1", "w1", "w1", "Drafts v2");
    file("x1", "w1", "f1", "inner.txt", 4);
    file("x2", "w1", "w1", "report final.txt", 2);
    // x3 should go from a.txt to b.txt, but a local file owns that name. The placeholder stays as
    // a.txt, and no add is queued for b.txt either.
    file("x3", "w1", "w1", "b.txt", 2);
    dir_placeholder("Acme/Design", "Drafts", "wsf:f1");
    file_placeholder("Acme/Design", "report.txt", "wsfile:x2");
    file_placeholder("Acme/Design", "a.txt", "wsfile:x3");
    plain_file("Acme/Design/b.txt", "someone else's");
    auto ops = reconcile_workspace_contents(*conn);
    // The missing child is added where the folder stands now; the rename carries it along.
    EXPECT_EQ(describe(ops), (Strings{"rename Acme/Design/Drafts > Acme/Design/Drafts v2 wsf:f1",
                                      "add Acme/Design/Drafts/inner.txt wsfile:x1",
                                      "rename Acme/Design/report.txt > Acme/Design/report final.txt wsfile:x2"}));
    // The batch lists the rename first, yet the add still names the old folder. The outcome must
    // be inner.txt inside "Drafts v2" with no Drafts left behind.
    placeholders::commit_diff(*app, std::move(ops));
    EXPECT_EQ(names_in("Acme/Design"), (Strings{"Drafts v2", "a.txt", "b.txt", "report final.txt"}));
    EXPECT_EQ(names_in("Acme/Design/Drafts v2"), (Strings{"inner.txt"}));
    EXPECT_EQ(content_of("Acme/Design/b.txt"), "someone else's");
    // The blocked rename of a.txt is still outstanding, but it yields no operation, so the pass
    // settles instead of queuing the same work each cycle.
    EXPECT_TRUE(reconcile_workspace_contents(*conn).empty());
}

// Organisations are judged by the first flag and workspaces by the second. A ws:w1 placeholder at
// the root goes even without the workspace listing, but the same identity under the name Acme
// stays, because a visible organisation owns that name. "Acme Old" stays too: its identity is that
// of a visible organisation, and a differing name is a matter for renaming.
TEST_F(ReconcileTest, StalePlaceholdersAreRemovedOnlyOnCompleteListingsAndPlainItemsNever) {
    org("o2", "Hidden", "hidden", false);
    workspace("w4", "Left", "acme", "left");
    struct Case {
        std::string name;
        std::function<void()> tree;
        bool orgs, workspaces;
        Strings deletes;
        std::uint64_t refused;
    };
    const std::vector<Case> cases = {
        {"hidden organisation", [&] { dir_placeholder("", "Hidden", "org:o2"); }, true, true, {"delete Hidden"}, 0},
        {"hidden organisation, organisations not listed", [&] { dir_placeholder("", "Hidden", "org:o2"); }, false, true, {}, 1},
        {"organisation with no row", [&] { dir_placeholder("", "Old", "org:o9"); }, true, false, {"delete Old"}, 0},
        {"left workspace", [&] { dir_placeholder("Acme", "Left", "ws:w4"); }, true, true, {"delete Acme/Left"}, 0},
        {"left workspace, workspaces not listed", [&] { dir_placeholder("Acme", "Left", "ws:w4"); }, true, false, {}, 1},
        {"workspace placeholder at the root", [&] { dir_placeholder("", "Stray", "ws:w1"); }, true, false, {"delete Stray"}, 0},
        {"wrong identity under a visible organisation's name",
         [&] {
             fs::remove_all(b("Acme"));
             dir_placeholder("", "Acme", "ws:w1");
         },
         true, true, {}, 0},
        {"wrong identity under a joined workspace's name",
         [&] {
             fs::remove_all(b("Acme/Ops"));
             dir_placeholder("Acme", "Ops", "wsf:q");
         },
         true, true, {}, 0},
        {"unexpected placeholder under an organisation", [&] { dir_placeholder("Acme", "Stray", "share:s1"); }, true, true,
         {"delete Acme/Stray"}, 0},
        {"organisation folder under an old name", [&] {
             fs::remove_all(b("Acme"));
             dir_placeholder("", "Acme Old", "org:o1");
         }, true, true, {}, 0},
        {"plain items", [&] {
             plain_dir("Loose");
             plain_file("loose.txt", "x");
             plain_dir("Acme/My folder");
             plain_file("Acme/mine.txt", "x");
         }, true, true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_root();
        // Each case starts from the full skeleton, as some of them first remove a part of it to
        // put a wrong identity in its place.
        skeleton();
        c.tree();
        logs.clear();
        EXPECT_EQ(describe(cleanup_top_level(*conn, c.orgs, c.workspaces)), c.deletes);
        const auto refused = lines_of("cleanup_top_level: container listing incomplete this cycle \u2014 declining to judge "
                                      "stale placeholders");
        // The line is logged only when something was refused, so its absence is read as 0 here;
        // field() would give 999.
        EXPECT_EQ(refused.empty() ? 0u : refused[0].value("refused", 0u), c.refused);
        if (c.refused) {
            EXPECT_EQ(refused[0]["orgs_listed"], c.orgs);
            EXPECT_EQ(refused[0]["workspaces_listed"], c.workspaces);
        }
        // A refusal is not a clean result. With organisations not listed, the Hidden case has no
        // deletes but 1 refused, so this line must be absent.
        EXPECT_EQ(logs.contains("cleanup_top_level: no stale placeholders found"), c.deletes.empty() && c.refused == 0);
    }
}

// Both listings are complete here, so a failed row read is the sole reason to hold back. It must
// not be taken for "no such organisation", which would delete the folder.
TEST_F(ReconcileTest, AFailedOrganisationReadLeavesItsFolderAndCountsAsRefused) {
    skeleton();
    org("o9", "Old", "old", false);
    dir_placeholder("", "Old", "org:o9");
    // Reading the row of o9 fails at run time (malformed JSON); every other row reads.
    sql("ALTER TABLE orgs RENAME TO orgs_away");
    std::string columns;
    // The view repeats the table's columns under their own names, so queries on orgs keep working.
    // Only name is replaced, by an expression that raises an error for o9 and passes the stored
    // value through for other rows.
    for (const auto& c : rows("SELECT name FROM pragma_table_info('orgs_away')"))
        columns += (columns.empty() ? "" : ", ") + (c == "name" ? "CASE WHEN org_id = 'o9' THEN json('{') ELSE name END AS name" : c);
    sql("CREATE VIEW orgs AS SELECT " + columns + " FROM orgs_away");
    EXPECT_TRUE(cleanup_top_level(*conn, true, true).empty());
    EXPECT_EQ(field("cleanup_top_level: container listing incomplete this cycle \u2014 declining to judge stale placeholders",
                    "refused"),
              1u);
    EXPECT_EQ(lines_of("cleanup_top_level: failed to read org; leaving its placeholder").size(), 1u);
    // The view holds the name orgs, so it has to go before the table can take that name back.
    sql("DROP VIEW orgs");
    sql("ALTER TABLE orgs_away RENAME TO orgs");
    // Read, the hidden organisation's folder goes.
    EXPECT_EQ(describe(cleanup_top_level(*conn, true, true)), (Strings{"delete Old"}));
}

TEST_F(ReconcileTest, RenamedOrganisationAndWorkspaceFoldersFollowTheirNewNamesWithTheirLocalFiles) {
    skeleton();
    plain_file("Acme/Design/notes.txt", "mine");
    sql("UPDATE orgs SET name = 'Acme Corp' WHERE org_id = 'o1'");
    sql("UPDATE workspaces SET name = 'Design Team' WHERE workspace_id = 'w1'");
    sql("UPDATE workspaces SET name = 'ops' WHERE workspace_id = 'w2'");  // letter case only
    std::vector<cfo::PlaceholderOp> ops;
    reconcile_placeholder_tree(*conn, {true, true, true}, ops, [&](std::vector<cfo::PlaceholderOp> first) {
        // The organisation's rename comes first and the workspace paths already start with "Acme
        // Corp". The batch depends on that order: until the first rename is applied, "Acme
        // Corp/Design" does not exist.
        EXPECT_EQ(describe(first), (Strings{"rename Acme > Acme Corp org:o1",
                                            "rename Acme Corp/Design > Acme Corp/Design Team ws:w1",
                                            "rename Acme Corp/Ops > Acme Corp/ops ws:w2"}));
        placeholders::commit_diff(*app, std::move(first));
    });
    EXPECT_TRUE(ops.empty());
    EXPECT_EQ(names_in(""), (Strings{"Acme Corp", "Shared with me"}));
    EXPECT_EQ(names_in("Acme Corp"), (Strings{"Design Team", "ops"}));
    // The local file has gone through two renames, Acme and then Design, without being named in
    // any operation.
    EXPECT_EQ(content_of("Acme Corp/Design Team/notes.txt"), "mine");
    EXPECT_TRUE(namespace_callbacks().empty());
}

TEST_F(ReconcileTest, ALocalItemAtTheNewNameKeepsBothFoldersAndIsNamed) {
    skeleton();
    plain_file("Acme/Ops/old.txt", "kept");
    // This makes Operations a plain directory, so the new name is taken before the row is changed.
    plain_file("Acme/Operations/mine.txt", "mine");
    sql("UPDATE workspaces SET name = 'Operations' WHERE workspace_id = 'w2'");
    auto ops = recover_top_level(*conn);
    // No rename is possible, so the plain folder at the new name is adopted by an add. After the
    // commit it carries ws:w2, and Acme/Ops still carries the same identity.
    EXPECT_EQ(describe(ops), (Strings{"add Acme/Operations ws:w2"}));
    auto warned = lines_of("reconcile: a local item holds the renamed folder's new name; keeping both");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["path"], (root / "Acme/Operations").string());
    EXPECT_EQ(warned[0]["old_path"], (root / "Acme/Ops").string());
    placeholders::commit_diff(*app, std::move(ops));
    EXPECT_EQ(names_in("Acme"), (Strings{"Design", "Operations", "Ops"}));
    EXPECT_EQ(content_of("Acme/Operations/mine.txt"), "mine");
    EXPECT_EQ(content_of("Acme/Ops/old.txt"), "kept");
    // Acme/Ops no longer matches any stored name, but its identity belongs to a joined workspace.
    // Cleanup therefore leaves it, and old.txt with it, even on complete listings.
    EXPECT_TRUE(cleanup_top_level(*conn, true, true).empty());
}

}  // namespace
}  // namespace quilta::sync
