// The guards the persist and sweep steps consult, on a real database.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "db/helpers/folder_nodes.hpp"

#include "db/helpers/node_tombstones.hpp"
#include "sync/node_sync/guards.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"

namespace quilta::sync::testing {
namespace {

using mutations::PendingEntry;
using O = std::optional<std::string>;

// One row of the decision table: a pending job, the name and parent the listing reports, and the
// effects expected. The fields are filled by position, so adding one in the middle shifts the rows
// below.
struct GuardCase {
    const char* name;
    std::optional<PendingEntry> entry;  // none: no pending job
    const char* listed_name;
    const char* listed_parent;
    ListedNodeDecision decision;
    bool refreshed;
    // Job ids the set must hold afterwards. A job lands in confirmed when the listing already
    // shows its result, in conflicts when the remote value wins, and in neither when the outcome
    // is still open.
    std::vector<std::int32_t> confirmed, conflicts;
    std::vector<std::string> reasons;  // of the history entry; empty: no entry
    const char* intent;
    const char* logged;
};

// Builds a rename or move whose job id is fixed at 7, the number the confirmed and conflict lists
// and the history entry are checked against. An empty optional means that half has no target, or
// that its old value is unknown.
PendingEntry job(O new_name, O new_parent, O old_name, O old_parent, bool pushed) {
    return PendingEntry{PendingEntry::RenameMove{new_name, new_parent, old_name, old_parent, 7, pushed}};
}

class GuardTest : public db::testing::DbTest, public ::testing::WithParamInterface<GuardCase> {
protected:
    log::Capture capture;
};

// Runs one listed node N1 through the reconciler in share S1 and checks the returned decision
// together with its side effects: refreshes, job bookkeeping, the history row and the log line.
TEST_P(GuardTest, ListedNodeAgainstItsPendingJob) {
    const auto& c = GetParam();
    mutations::PendingSet pending;
    if (c.entry) {
        pending.entries.emplace("N1", *c.entry);
        pending.pending_node_ids.insert("N1");
        // The pushed state lives in two places, the entry's flag and this id set, so both are
        // filled alike; a mismatch would set up a state the table does not describe.
        if (auto* rm = c.entry->rename_move(); rm && rm->pushed) pending.pushed_job_ids.insert(rm->job_id);
    }
    std::vector<std::string> refreshes;
    RefreshOnlyUpdate refresh = [&](db::DbConnection&, std::string_view id, std::string_view at) {
        refreshes.push_back(std::string(id) + "@" + std::string(at));
    };
    const ListedNode node{"N1", c.listed_name, false};
    auto decision = reconcile_listed_node_with_pending_job(conn(), storage::ContainerRef::share("S1"), c.listed_parent,
                                                           "2026-01-01T00:00:00+00:00", node, pending, refresh);
    EXPECT_EQ(decision, c.decision);
    EXPECT_EQ(refreshes, c.refreshed ? std::vector<std::string>{"N1@2026-01-01T00:00:00+00:00"} : std::vector<std::string>{});
    EXPECT_EQ(pending.confirmed_job_ids(), c.confirmed);
    EXPECT_EQ(pending.conflict_job_ids(), c.conflicts);
    // A removal is expected to be noted as seen when its node is still listed; a row with no job
    // or with a rename must leave N1 out of that set.
    EXPECT_EQ(pending.seen_removals().contains("N1"), c.entry && c.entry->is_removal());

    SQLite::Statement q(conn().db(), "SELECT change_data, share_id, workspace_id, origin, node_kind FROM file_history");
    if (c.reasons.empty()) {
        EXPECT_FALSE(q.executeStep());
    } else {
        ASSERT_TRUE(q.executeStep());
        auto data = nlohmann::json::parse(q.getColumn(0).getString());
        EXPECT_EQ(data["kind"], "conflict_resolved");
        EXPECT_EQ(data["resolution"], "kept_remote");
        EXPECT_EQ(data["reasons"], nlohmann::json(c.reasons));
        EXPECT_EQ(data["local_intent"], c.intent);
        EXPECT_EQ(data["remote_name"], c.listed_name);
        EXPECT_EQ(data["remote_parent_id"], c.listed_parent);
        EXPECT_EQ(data["mutation_job_id"], 7);
        EXPECT_EQ(data["note"], "This file was also changed remotely, so your local change was discarded.");
        EXPECT_EQ(q.getColumn(1).getString(), "S1");
        EXPECT_TRUE(q.getColumn(2).isNull());
        EXPECT_EQ(q.getColumn(3).getInt(), 2);
        EXPECT_FALSE(q.executeStep());
    }
    // An empty string skips the check, so those rows do not assert that nothing was logged.
    if (*c.logged) { EXPECT_EQ(api::testing::events(capture, c.logged).size(), 1u) << c.logged; }
}

const char* kConflict = "Three-way conflict: remote changed independently, keeping remote";
const char* kDeferred = "Deferring three-way conflict until its mutation is pushed";
using D = ListedNodeDecision;

// The listed value is weighed against the job's new and old values. For a rename from A to B,
// listed B counts as applied, A as not yet applied, and C as a remote change. C makes a pushed job
// lose (Persist, conflict 7), while an unpushed one is deferred with a refresh. Without an old
// name C cannot be told from the base, so nothing is confirmed or discarded. With both halves set,
// one applied half is not enough to confirm, and a job with no targets is confirmed once pushed.
INSTANTIATE_TEST_SUITE_P(
    Decisions, GuardTest,
    ::testing::Values(
        GuardCase{"no_job", std::nullopt, "A", "P1", D::Persist, false, {}, {}, {}, "", ""},
        GuardCase{"removal", PendingEntry{PendingEntry::Removal{}}, "A", "P1", D::Skip, false, {}, {}, {}, "", ""},
        GuardCase{"rename_applied_pushed", job("B", {}, "A", {}, true), "B", "P1", D::Skip, true, {7}, {}, {}, "", ""},
        GuardCase{"rename_applied_unpushed", job("B", {}, "A", {}, false), "B", "P1", D::Skip, true, {}, {}, {}, "", ""},
        GuardCase{"rename_at_base", job("B", {}, "A", {}, true), "A", "P1", D::Skip, true, {}, {}, {}, "", ""},
        GuardCase{"rename_no_old_name", job("B", {}, {}, {}, true), "C", "P1", D::Skip, true, {}, {}, {}, "", ""},
        GuardCase{"rename_remote_pushed", job("B", {}, "A", {}, true), "C", "P1", D::Persist, false, {}, {7},
                  {"name_changed_remotely"}, "rename", kConflict},
        GuardCase{"rename_remote_unpushed", job("B", {}, "A", {}, false), "C", "P1", D::Skip, true, {}, {}, {}, "", kDeferred},
        GuardCase{"move_applied_pushed", job({}, "P2", {}, "P1", true), "A", "P2", D::Skip, true, {7}, {}, {}, "", ""},
        GuardCase{"move_at_base", job({}, "P2", {}, "P1", true), "A", "P1", D::Skip, true, {}, {}, {}, "", ""},
        GuardCase{"move_remote_pushed", job({}, "P2", {}, "P1", true), "A", "P3", D::Persist, false, {}, {7},
                  {"parent_changed_remotely"}, "move", kConflict},
        GuardCase{"move_remote_unpushed", job({}, "P2", {}, "P1", false), "A", "P3", D::Skip, true, {}, {}, {}, "", kDeferred},
        GuardCase{"both_name_applied_parent_remote", job("B", "P2", "A", "P1", true), "B", "P3", D::Persist, false, {},
                  {7}, {"parent_changed_remotely"}, "rename_and_move", kConflict},
        GuardCase{"both_remote", job("B", "P2", "A", "P1", true), "C", "P3", D::Persist, false, {}, {7},
                  {"name_changed_remotely", "parent_changed_remotely"}, "rename_and_move", kConflict},
        GuardCase{"both_name_at_base_parent_applied", job("B", "P2", "A", "P1", true), "A", "P2", D::Skip, true, {}, {},
                  {}, "", ""},
        GuardCase{"neither_changed_pushed", job({}, {}, {}, {}, true), "A", "P1", D::Skip, true, {7}, {}, {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class GuardDbTest : public db::testing::DbTest {
protected:
    std::int64_t count(const std::string& sql) { return scalar(sql); }
};

// Ages of 299 and 301 seconds bracket the limit. The third row is fresh and has the same container
// id, so only its container kind can keep it out of the result.
TEST_F(GuardDbTest, TombstonesProtectForThreeHundredSeconds) {
    const auto now = std::chrono::system_clock::now();
    db::record_node_tombstone(conn(), {"share", "S1", "young"}, "file", now - std::chrono::seconds(299));
    db::record_node_tombstone(conn(), {"share", "S1", "old"}, "file", now - std::chrono::seconds(301));
    db::record_node_tombstone(conn(), {"workspace", "S1", "other_kind"}, "file", now);
    EXPECT_EQ(load_recent_delete_tombstones(conn(), "share", "S1"), std::set<std::string>{"young"});
}

TEST_F(GuardDbTest, StrikesOfTwentyThousandAndOneFoldersClearInThreeStatements) {
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
         "INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, modified, restricted, "
         "dmca, locked, missing_since) SELECT 'F' || i, 'S1', 'x', 'f' || i, 'root', '1', 'c', 'm', 0, 0, 0, 'strike' FROM n");
    std::vector<std::string> ids;
    for (int i = 0; i <= 20000; ++i) ids.push_back("F" + std::to_string(i));
    std::vector<std::string> statements;
    // The trace hands over the SQL text with its placeholders unexpanded, so question marks can be
    // counted later. Text beginning with two dashes is SQLite's notice of a trigger run rather
    // than a statement, and is dropped.
    sqlite3_trace_v2(
        conn().handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* sql) {
            std::string text = static_cast<const char*>(sql);
            if (!text.starts_with("--")) static_cast<std::vector<std::string>*>(ctx)->push_back(std::move(text));
            return 0;
        },
        &statements);
    auto cleared = clear_share_folder_strikes(conn(), ids);
    // Tracing ends here because the callback appends to a local vector; the counting and deleting
    // below would otherwise add to the list being checked.
    sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(*cleared, 20001);
    std::vector<std::size_t> binds;
    // A full statement should carry one extra placeholder for missing_since, so 8001 marks give
    // 8000 ids. A statement without placeholders would wrap to a huge number and fail the
    // comparison, so stray statements show up too.
    for (const auto& s : statements) binds.push_back(std::count(s.begin(), s.end(), '?') - 1);  // less missing_since
    EXPECT_EQ(binds, (std::vector<std::size_t>{8000, 8000, 4001}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM share_folders WHERE missing_since IS NOT NULL"), 0);

    // Skipping the first id leaves F0 in place, which shows the delete is bound to the given ids:
    // 20000 go and one row remains.
    auto deleted = db::delete_share_folders_by_ids(conn(), std::span(ids).subspan(1));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 20000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM share_folders"), 1);
}

// An unchanged listing keeps sequence 42. The date and the parent are then altered one at a time,
// and either difference alone marks the node changed.
TEST(ListingSnapshot, OnlyFourEqualTextsKeepTheStoredSequence) {
    const ListingSnapshot stored{"v1", "2026-01-01", "a.txt", "P1", 42};
    auto same = compare_listing_snapshot(stored, "v1", "2026-01-01", "a.txt", "P1");
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.kept_change_seq, 42);
    EXPECT_TRUE(compare_listing_snapshot(stored, "v1", "2026-01-02", "a.txt", "P1").changed);
    EXPECT_TRUE(compare_listing_snapshot(stored, "v1", "2026-01-01", "a.txt", "P2").changed);
    auto none = compare_listing_snapshot(std::nullopt, "v1", "2026-01-01", "a.txt", "P1");
    EXPECT_TRUE(none.changed);
    EXPECT_FALSE(none.kept_change_seq);
}

TEST(StrikeEvents, NameEachRowAndStaySilentForNone) {
    log::Capture capture;
    const std::vector<StrikeRow> rows{{"F1", "Docs", "root"}, {"F2", "Pics", "F1"}};
    // Empty row lists must produce no event at all, so a quiet pass leaves the log untouched.
    log_delete_strikes_cleared("W1", "workspace folders", {}, 0);
    log_delete_strike_flagged("W1", "share files", {}, 0);
    EXPECT_TRUE(api::testing::events(capture).empty());
    log_delete_strikes_cleared("W1", "workspace folders", rows, 2);
    log_delete_strike_flagged("S1", "share files", rows, 2);
    auto all = api::testing::events(capture);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message, "Cleared delete strikes \u2014 workspace folders reappeared in the listing");
    EXPECT_EQ(all[0].fields["cleared"], "Docs[F1], Pics[F2]");
    EXPECT_EQ(all[1].message, "Flagged share files absent from this listing (delete strike 1)");
    EXPECT_EQ(all[1].fields["flagged"], "Docs[F1], Pics[F2]");
    EXPECT_EQ(all[1].fields["count"], 2);
    EXPECT_EQ(collect_row_id_refs(rows), (std::vector<std::string>{"F1", "F2"}));
}

}  // namespace
}  // namespace quilta::sync::testing
