// Settings values, the sync anchor, the container sync fault list and node tombstones.
#include <thread>

#include "base/log.hpp"
#include "db/helpers/container_sync_health.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "db/helpers/settings.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::db::testing {
namespace {

using namespace std::chrono_literals;

class SettingsTest : public DbTest {};

// An absent key reads as nullopt, not as an empty string. The row count at the end shows that the
// second store replaced the first value and did not add a row beside it.
TEST_F(SettingsTest, StoreReplacesAndLoadReadsAbsentAsNothing) {
    EXPECT_EQ(load_setting_value(conn(), "k"), std::nullopt);
    ASSERT_TRUE(store_setting_value(conn(), "k", "1"));
    ASSERT_TRUE(store_setting_value(conn(), "k", "2"));
    EXPECT_EQ(load_setting_value(conn(), "k"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(SettingsTest, SyncAnchorReadsMalformedAsZero) {
    // stored is the text in the table before the call, with nullopt for no row; next is the anchor
    // after one bump. Unreadable text counts as 0 and so gives 1. A leading plus is accepted, so
    // +7 gives 8, while a minus or trailing characters are not. 18446744073709551616 is 2^64, one
    // more than the type can hold, and also counts as 0.
    struct Case {
        std::optional<std::string> stored;
        std::uint64_t next;
    } cases[] = {{std::nullopt, 1}, {"41", 42}, {"abc", 1}, {"-3", 1}, {"+7", 8}, {"", 1},
                 {"18446744073709551616", 1}, {"4x", 1}};
    for (const auto& c : cases) {
        // Removes the anchor written by the previous case, without which the nullopt case would
        // not start from an absent row.
        exec("DELETE FROM settings");
        // The braces keep the if and else inside the ASSERT macro from pairing with the outer if.
        if (c.stored) { ASSERT_TRUE(store_setting_value(conn(), kSyncAnchorKey, *c.stored)); }
        auto next = update_setting_in_transaction(conn());
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(*next, c.next) << c.stored.value_or("<none>");
        EXPECT_EQ(load_setting_value(conn(), kSyncAnchorKey), std::to_string(c.next));
    }
}

TEST_F(SettingsTest, AnchorBumpFailsCleanlyWhenAnotherWriterHoldsTheLock) {
    auto other = pool().get();
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. The bump is
    // expected to fail already when it begins its transaction, before it has read or changed the
    // anchor.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    auto next = update_setting_in_transaction(conn());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message.rfind("Failed to begin transaction: ", 0), 0u);
    ASSERT_TRUE(other->exec("ROLLBACK"));
}

// One fault is kept per listing, and a new one goes to the end: orgs, shares, orgs leaves shares
// at 200 and orgs at 300, with the first orgs fault and its row gone. The call takes kept and
// dropped before the time, while the struct has the time second.
TEST_F(SettingsTest, FaultsKeepOnePerListingInRecordOrder) {
    record_container_sync_fault(conn(), "orgs", 1, 2, {{"a", std::nullopt, "bad"}}, WallTime(100s));
    record_container_sync_fault(conn(), "shares", 3, 1, {}, WallTime(200s));
    record_container_sync_fault(conn(), "orgs", 5, 6, {}, WallTime(300s));
    auto faults = load_container_sync_faults(conn());
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0], (ContainerSyncFault{"shares", 200, 3, 1, {}}));
    EXPECT_EQ(faults[1], (ContainerSyncFault{"orgs", 300, 5, 6, {}}));
    // Pins the stored text exactly, including key order and the lack of spaces. Clearing the last
    // fault leaves an empty array in the setting, not an absent row.
    EXPECT_EQ(load_setting_value(conn(), kContainerSyncFaultsKey),
              R"([{"listing":"shares","ts":200,"kept":3,"dropped":1,"rows":[]},)"
              R"({"listing":"orgs","ts":300,"kept":5,"dropped":6,"rows":[]}])");

    clear_container_sync_fault(conn(), "workspaces");  // nothing to clear: nothing written
    clear_container_sync_fault(conn(), "shares");
    clear_container_sync_fault(conn(), "orgs");
    EXPECT_EQ(load_setting_value(conn(), kContainerSyncFaultsKey), "[]");
}

TEST_F(SettingsTest, ClearingWithNothingToClearTakesNoWriteLock) {
    record_container_sync_fault(conn(), "orgs", 1, 2, {}, WallTime(100s));
    log::Capture capture{log::Level::Debug};
    auto other = pool().get();
    // With the write lock held elsewhere, an attempt to write has to fail and be logged. The
    // missing message after clearing workspaces therefore shows that no write was tried.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    clear_container_sync_fault(conn(), "workspaces");
    EXPECT_FALSE(capture.contains("Failed to record container sync fault"));
    // A fault that is there still waits for the writer, and says so when it cannot get in.
    clear_container_sync_fault(conn(), "orgs");
    EXPECT_TRUE(capture.contains("Failed to record container sync fault"));
    ASSERT_TRUE(other->exec("ROLLBACK"));
    // The same call succeeds once the lock is released; the failed attempt had left the fault in
    // place.
    clear_container_sync_fault(conn(), "orgs");
    EXPECT_EQ(load_setting_value(conn(), kContainerSyncFaultsKey), "[]");
}

TEST_F(SettingsTest, FaultRowsAreTheFirstFiveWithNullsForUnreadableFields) {
    // raw stands for the content of a dropped row. The check below that "raw" appears nowhere in
    // the setting shows that this field is not stored.
    struct Dropped {
        std::optional<std::string> id, name;
        std::string error, raw;
    };
    std::vector<Dropped> dropped;
    for (int i = 0; i < 12; ++i) dropped.push_back({std::to_string(i), i == 0 ? std::nullopt : std::optional<std::string>("n"), "e", "raw"});
    auto rows = collect_container_fault_rows(dropped, MAX_RECORDED_ROWS);
    record_container_sync_fault(conn(), "orgs", 0, 12, rows, WallTime(1s));
    auto stored = *load_setting_value(conn(), kContainerSyncFaultsKey);
    EXPECT_NE(stored.find(R"({"id":"0","name":null,"error":"e"})"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("raw"), std::string::npos);
    auto faults = load_container_sync_faults(conn());
    ASSERT_EQ(faults.size(), 1u);
    // dropped keeps the full count of 12 passed by the caller, although only five rows are stored
    // as samples.
    EXPECT_EQ(faults[0].dropped, 12u);
    EXPECT_EQ(faults[0].rows.size(), 5u);
}

// The damaged inputs are an object in place of the array, a negative and a fractional ts, a
// missing dropped, a row without error, and text that is not JSON. They yield an empty list, not
// an error.
TEST(ContainerSyncFaultParse, DamagedDocumentsReadAsEmpty) {
    for (const char* doc : {"{}", "[{\"listing\":\"orgs\",\"ts\":-1,\"kept\":0,\"dropped\":0,\"rows\":[]}]",
                            "[{\"listing\":\"orgs\",\"ts\":1.5,\"kept\":0,\"dropped\":0,\"rows\":[]}]",
                            "[{\"listing\":\"orgs\",\"ts\":1,\"kept\":0,\"rows\":[]}]",
                            "[{\"listing\":\"orgs\",\"ts\":1,\"kept\":0,\"dropped\":0,\"rows\":[{\"id\":\"x\"}]}]", "not json"})
        EXPECT_TRUE(parse_container_sync_faults(doc).empty()) << doc;
    // Whitespace, any key order and rows without id or name are accepted.
    auto ok = parse_container_sync_faults(
        R"( [ {"rows":[{"error":"e"}], "dropped":1, "kept":2, "ts":3, "listing":"orgs"} ] )");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0], (ContainerSyncFault{"orgs", 3, 2, 1, {{std::nullopt, std::nullopt, "e"}}}));
}

// Two writers recording at once must not lose each other's faults.
TEST_F(SettingsTest, ConcurrentFaultWritersLoseNothing) {
    // Each thread takes its own connection and waits up to ten seconds for the lock, so contention
    // delays a write and does not fail it. The prefixes make all 30 listing names different, since
    // equal names would replace each other. The faults share one setting, so an update based on an
    // outdated read would leave fewer than 30.
    auto writer = [&](const std::string& prefix) {
        auto c = pool().get();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("PRAGMA busy_timeout = 10000"));
        for (int i = 0; i < 15; ++i) record_container_sync_fault(*c, prefix + std::to_string(i), 1, 1, {});
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    EXPECT_EQ(load_container_sync_faults(conn()).size(), 30u);
}

class TombstoneTest : public DbTest {
protected:
    // A fixed time, passed to each call, makes the ages exact and independent of the clock.
    const WallTime t0 = WallTime(std::chrono::seconds(1'800'000'000));
    NodeKey key{"workspace", "w1", "n1"};
};

TEST_F(TombstoneTest, LiveForFiveMinutesAndPrunedAfterAnHour) {
    record_node_tombstone(conn(), key, "file", t0);
    // A tombstone stops being live between 299 and 301 seconds, but its row remains until pruning
    // removes it after an hour. So at 3599 seconds it is neither live nor pruned.
    struct Case {
        std::chrono::seconds age;
        bool live;
    } cases[] = {{0s, true}, {299s, true}, {301s, false}, {3599s, false}};
    for (const auto& c : cases) EXPECT_EQ(*has_live_node_tombstone(conn(), key, t0 + c.age), c.live) << c.age.count();
    EXPECT_EQ(*prune_expired_node_tombstones(conn(), t0 + 3599s), 0);
    EXPECT_EQ(*prune_expired_node_tombstones(conn(), t0 + 3601s), 1);
}

TEST_F(TombstoneTest, RepeatRefreshesOneRowAndKeysAreExact) {
    record_node_tombstone(conn(), key, "file", t0);
    record_node_tombstone(conn(), key, "file", t0 + 200s);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_tombstones"), 1);
    // 250 seconds after the second record but 450 after the first, so it is live only if the
    // repeat moved the time forward. At t0 + 600s the age is 400 seconds and it has lapsed.
    EXPECT_TRUE(*has_live_node_tombstone(conn(), key, t0 + 450s));
    EXPECT_FALSE(*has_live_node_tombstone(conn(), {"share", "w1", "n1"}, t0));
    EXPECT_FALSE(*has_live_node_tombstone(conn(), {"workspace", "w2", "n1"}, t0));
    EXPECT_EQ(load_recent_delete_tombstones(conn(), "workspace", "w1", t0 + 450s), std::set<std::string>{"n1"});
    EXPECT_TRUE(load_recent_delete_tombstones(conn(), "workspace", "w1", t0 + 600s).empty());
    EXPECT_EQ(*lift_node_tombstone(conn(), key), 1);
    // At this time the tombstone would have an age of zero, so only the lift explains the result.
    EXPECT_FALSE(*has_live_node_tombstone(conn(), key, t0 + 200s));
}

TEST_F(TombstoneTest, FailuresAreReportedOrLogged) {
    exec("DROP TABLE node_tombstones");
    log::Capture capture;
    // Without the asterisk this tests whether the lookup itself succeeded, not whether a tombstone
    // is live; a failed lookup stays distinct from a plain no. load_recent_delete_tombstones below
    // gives an empty set instead.
    EXPECT_FALSE(has_live_node_tombstone(conn(), key, t0));
    record_node_tombstone(conn(), key, "file", t0);
    EXPECT_TRUE(load_recent_delete_tombstones(conn(), "workspace", "w1", t0).empty());
    EXPECT_TRUE(capture.contains("Failed to record delete tombstone \u2014 a stale listing may resurrect this node"));
    EXPECT_TRUE(capture.contains("Delete tombstone lookup failed \u2014 a stale listing may resurrect a deleted node"));
}

}  // namespace
}  // namespace quilta::db::testing
