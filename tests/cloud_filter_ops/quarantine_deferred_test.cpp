// The quarantine's log-once and capacity rules, and the deferred queue's attempt arithmetic on a
// manual monotonic clock: the give-up at ten failures, the hold-back, the prune, the eviction.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "cloud_filter/deferred_ops.hpp"
#include "cloud_filter/quarantine.hpp"
#include "runtime/clock.hpp"

namespace quilta::cloud_filter {
namespace {

using namespace std::chrono_literals;

// Follows failing operations through two linked stores. DeferredOps counts failures under a key
// made from the operation and queues it for another try; at the tenth failure it records a GaveUp
// entry in the Quarantine it was built with. Clearing a materialised operation removes its failure
// count and its quarantine entry together. Time comes from a manual clock or is passed in
// directly, so hold-back and expiry can be checked to the second.
constexpr std::string_view kItemWarning = "quarantine: cloud item cannot be materialised on this machine";
constexpr std::string_view kCapacityWarning =
    "quarantine: at capacity — further blocked items will not be listed on the troubleshooting page; see the "
    "unrepresentable count in commit_diff for the true total";

// Counts whole messages that match exactly, which the log-once checks need because contains()
// cannot tell one warning from two.
long count(const log::Capture& logs, std::string_view message) {
    auto m = logs.messages();
    return std::count(m.begin(), m.end(), std::string(message));
}

TEST(QuarantineReason, DisplayTexts) {
    EXPECT_EQ(quarantine_reason_text(Unrepresentable{"a:b", "contains ':'"}), "\"a:b\" cannot exist on Linux: contains ':'");
    EXPECT_EQ(quarantine_reason_text(GaveUp{10, "busy"}), "gave up after 10 attempts: busy");
}

TEST(Quarantine, LogsEachItemOnceUntilItsReasonChanges) {
    Quarantine q;
    log::Capture logs;
    q.record("/R/a:b", "wsfile:1", Unrepresentable{"a:b", "colon"});
    // Only the identifier differs, and that alone does not make the item worth logging again.
    q.record("/R/a:b", "wsfile:2", Unrepresentable{"a:b", "colon"});
    EXPECT_EQ(count(logs, kItemWarning), 1);
    EXPECT_EQ(q.size(), 1u);

    q.record("/R/x", "wsfile:3", GaveUp{10, "in use"});
    // A higher attempt count with the same error text is no new reason for the log, but the stored
    // entry must still move to 11.
    q.record("/R/x", "wsfile:3", GaveUp{11, "in use"});
    EXPECT_EQ(count(logs, kItemWarning), 2);
    EXPECT_EQ(q.snapshot().back().reason, QuarantineReason(GaveUp{11, "in use"}));
    // Two more warnings follow: this one for a changed error text, and the next because the kind
    // of reason changes from Unrepresentable to GaveUp. That takes the total from 2 to 4.
    q.record("/R/x", "wsfile:3", GaveUp{12, "access denied"});
    q.record("/R/a:b", std::nullopt, GaveUp{10, "colon"});
    EXPECT_EQ(count(logs, kItemWarning), 4);
}

TEST(Quarantine, AFullMapRefusesNewPathsAndStaysMarkedTruncated) {
    Quarantine q(2);
    q.record("/R/1", std::nullopt, GaveUp{10, "e"});
    q.record("/R/2", std::nullopt, GaveUp{10, "e"});
    log::Capture logs;
    // Both paths are refused, but only the first refusal logs, and it names /R/3 as the first one
    // dropped.
    q.record("/R/3", std::nullopt, GaveUp{10, "e"});
    q.record("/R/4", std::nullopt, GaveUp{10, "e"});
    EXPECT_EQ(count(logs, kCapacityWarning), 1);
    EXPECT_NE(logs.lines().front().find("\"first_dropped\":\"/R/3\""), std::string::npos) << logs.lines().front();
    EXPECT_TRUE(q.truncated());
    EXPECT_EQ(q.size(), 2u);

    q.record("/R/2", "wsf:2", Unrepresentable{"2", "bad"});  // present: still replaced
    EXPECT_EQ(q.snapshot().back().identifier, "wsf:2");

    logs.clear();
    q.clear_path("/R/absent");
    EXPECT_TRUE(logs.messages().empty());
    // Clearing frees a slot, so /R/5 fits below. The truncated mark stays because /R/3 and /R/4
    // are still absent from the list.
    q.clear_path("/R/1");
    EXPECT_TRUE(logs.contains("quarantine: item materialised, clearing"));
    q.record("/R/5", std::nullopt, GaveUp{10, "e"});
    EXPECT_EQ(q.size(), 2u);
    EXPECT_TRUE(q.truncated());
}

TEST(Quarantine, SnapshotIsOrderedComponentByComponent) {
    Quarantine q;
    // Plain string order would put "/R/a b" before "/R/a/b", since a space sorts below a slash.
    // Comparing by component keeps the children of /R/a directly after it.
    for (const char* p : {"/R/b", "/R/a b", "/R/a/b", "/R/a"}) q.record(p, std::nullopt, GaveUp{10, "e"});
    std::vector<std::string> order;
    for (const auto& e : q.snapshot()) order.push_back(e.path.string());
    EXPECT_EQ(order, (std::vector<std::string>{"/R/a", "/R/a/b", "/R/a b", "/R/b"}));
}

class DeferredTest : public ::testing::Test {
protected:
    ItemMetadata meta(std::string name) { return {std::move(name), ItemKind::File, 1, "", "", true}; }
    PlaceholderOp update() { return UpdateOp{"/R/ws/a.txt", "wsfile:1", meta("a.txt")}; }
    PlaceholderOp add(std::string name = "n.txt") { return AddOp{"/R/ws", "wsfile:" + name, meta(name)}; }

    // One commit: the ready operations are tried again and fail again.
    void fail_round(const PlaceholderOp& op, const std::string& reason = "in use") {
        // Emptying the queue first matters because defer() always appends: without it the same
        // operation would be queued once per failure.
        ops.take_ready(clock.now());
        ops.defer(op, reason);
    }
    // Returns 0 when there is no record, so a test that must prove the record is gone asks
    // ops.attempts() directly.
    std::uint32_t attempts(const PlaceholderOp& op) {
        auto a = ops.attempts(op);
        return a ? a->attempts : 0;
    }

    rt::ManualClock clock{rt::Runtime::global().executor()};
    Quarantine quarantine;
    // Declared last because it is built from the quarantine and the clock, which must also outlive
    // it.
    DeferredOps ops{quarantine, clock};
};

TEST_F(DeferredTest, KeysNameTheVariantIdentifierAndPaths) {
    EXPECT_EQ(deferred_op_key(add("x")), "add:wsfile:x@/R/ws");
    EXPECT_EQ(deferred_op_key(update()), "update:wsfile:1@/R/ws/a.txt");
    EXPECT_EQ(deferred_op_key(DeleteOp{"/R/d"}), "delete:/R/d");
    // The identifier of a Rename is not part of its key, so renames between the same two paths
    // share one failure count.
    EXPECT_EQ(deferred_op_key(RenameOp{"/R/o", "/R/n", "wsf:1"}), "rename:/R/o->/R/n");
}

TEST_F(DeferredTest, NineFailuresWaitWithoutHoldBackOrQuarantine) {
    EXPECT_TRUE(ops.take_ready(clock.now()).empty());
    // Nine is one short of the limit. The clock stands still, so an entry without a not_before
    // time is ready again at once.
    for (int i = 0; i < 9; ++i) fail_round(update());
    auto q = ops.queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_FALSE(q[0].not_before);
    EXPECT_EQ(attempts(update()), 9u);
    EXPECT_EQ(quarantine.size(), 0u);
}

TEST_F(DeferredTest, TheTenthFailureOfAnUpdateQuarantinesAndHoldsItBack) {
    for (int i = 0; i < 10; ++i) fail_round(update(), "sharing violation");
    auto entries = quarantine.snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, std::filesystem::path("/R/ws/a.txt"));
    EXPECT_EQ(entries[0].identifier, "wsfile:1");
    EXPECT_EQ(entries[0].reason, QuarantineReason(GaveUp{10, "sharing violation"}));
    auto q = ops.queued();
    ASSERT_EQ(q.size(), 1u);
    // The hold-back runs 300 seconds from the tenth failure.
    EXPECT_EQ(q[0].not_before, clock.now() + 300s);

    auto given_up = clock.now();
    // An early call returns nothing and must leave the entry queued. At exactly 300 seconds it
    // counts as ready.
    EXPECT_TRUE(ops.take_ready(given_up + 100s).empty());
    EXPECT_EQ(ops.queued().size(), 1u);
    EXPECT_EQ(ops.take_ready(given_up + 300s), std::vector<PlaceholderOp>{update()});
    EXPECT_TRUE(ops.queued().empty());
}

TEST_F(DeferredTest, TheTenthFailureOfAnAddQuarantinesAndDropsIt) {
    // An Add that gives up is dropped instead of held back; the eviction message further down says
    // that reconcile derives Adds again.
    for (int i = 0; i < 10; ++i) fail_round(add());
    EXPECT_TRUE(ops.queued().empty());
    ASSERT_EQ(quarantine.size(), 1u);
    EXPECT_EQ(quarantine.snapshot()[0].path, std::filesystem::path("/R/ws/n.txt"));
    EXPECT_EQ(quarantine.snapshot()[0].identifier, "wsfile:n.txt");
    // One round here and nine in the loop make ten. The new entry is at index 0 because /R/ws/d
    // sorts before /R/ws/n.txt.
    fail_round(DeleteOp{"/R/ws/d"});
    for (int i = 0; i < 9; ++i) fail_round(DeleteOp{"/R/ws/d"});
    EXPECT_EQ(quarantine.snapshot()[0].identifier, std::nullopt);  // a Delete has none
}

TEST_F(DeferredTest, AttemptsUntouchedForAnHourStartAgain) {
    ops.defer(update(), "e");
    // The hour is measured from the latest failure. A gap of 3599 seconds keeps the count and
    // raises it to 2, while a gap of exactly 3600 starts again at 1.
    clock.advance(3599s);
    ops.defer(update(), "e");
    EXPECT_EQ(attempts(update()), 2u);
    clock.advance(3600s);
    ops.defer(update(), "e");
    EXPECT_EQ(attempts(update()), 1u);
}

TEST_F(DeferredTest, EqualKeysShareOneRecordAndSuccessClearsBoth) {
    // Metadata is not part of the key, so five failures of each version add up to ten and cause a
    // single quarantine entry.
    PlaceholderOp same_key = UpdateOp{"/R/ws/a.txt", "wsfile:1", meta("renamed-in-metadata")};
    for (int i = 0; i < 5; ++i) ops.defer(update(), "e");
    for (int i = 0; i < 5; ++i) ops.defer(same_key, "e");
    EXPECT_EQ(attempts(update()), 10u);
    EXPECT_EQ(quarantine.size(), 1u);

    log::Capture logs;
    ops.clear_materialised(update());
    EXPECT_FALSE(ops.attempts(update()));
    EXPECT_EQ(quarantine.size(), 0u);
    EXPECT_TRUE(logs.contains("quarantine: item materialised, clearing"));
    // With its record cleared, the next failure counts as the first and not the eleventh.
    ops.defer(update(), "e");
    EXPECT_EQ(attempts(update()), 1u);
}

TEST_F(DeferredTest, AFullQueueEvictsItsFirstAddElseItsOldestEntry) {
    DeferredConfig small;
    small.capacity = 3;
    DeferredOps bounded(quarantine, clock, small);
    bounded.defer(DeleteOp{"/R/1"}, "e");
    bounded.defer(add("a"), "e");
    bounded.defer(add("b"), "e");
    log::Capture logs;
    // The queue holds delete 1, add a and add b. Delete 1 is the oldest, but add a is evicted
    // because an Add can be derived again, and delete 2 goes to the back.
    bounded.defer(DeleteOp{"/R/2"}, "e");
    EXPECT_TRUE(logs.contains("commit_diff: deferred queue full, evicting an Add (reconcile re-derives it)"));
    std::vector<PlaceholderOp> left;
    for (auto& d : bounded.queued()) left.push_back(d.op);
    EXPECT_EQ(left, (std::vector<PlaceholderOp>{DeleteOp{"/R/1"}, add("b"), DeleteOp{"/R/2"}}));

    // Emptied and refilled with deletes only, the queue has no Add to give up, so the oldest
    // entry, /R/3, is lost.
    bounded.take_ready(clock.now());
    for (const char* p : {"/R/3", "/R/4", "/R/5"}) bounded.defer(DeleteOp{p}, "e");
    logs.clear();
    bounded.defer(DeleteOp{"/R/6"}, "e");
    EXPECT_TRUE(logs.contains("commit_diff: deferred queue holds nothing re-derivable; this op is lost"));
    // The path is quoted inside a log field that is quoted itself, hence the extra backslashes.
    EXPECT_NE(logs.lines().back().find("Delete { path: \\\"/R/3\\\" }"), std::string::npos) << logs.lines().back();
    left.clear();
    for (auto& d : bounded.queued()) left.push_back(d.op);
    EXPECT_EQ(left, (std::vector<PlaceholderOp>{DeleteOp{"/R/4"}, DeleteOp{"/R/5"}, DeleteOp{"/R/6"}}));
}

TEST_F(DeferredTest, TakeReadyKeepsHeldBackEntriesInOrder) {
    for (int i = 0; i < 10; ++i) ops.defer(DeleteOp{"/R/held"}, "e");  // ten queued; the last held back
    ops.take_ready(clock.now());                                           // leaves only the held one
    ops.defer(DeleteOp{"/R/fresh"}, "e");
    for (int i = 0; i < 10; ++i) ops.defer(RenameOp{"/R/o", "/R/n", "wsf:1"}, "e");
    // The clock has not moved, so both held entries stay behind, the older one still first.
    auto ready = ops.take_ready(clock.now());
    EXPECT_EQ(ready.front(), PlaceholderOp(DeleteOp{"/R/fresh"}));
    EXPECT_EQ(ready.size(), 10u);  // fresh + nine renames below the threshold
    auto q = ops.queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].op, PlaceholderOp(DeleteOp{"/R/held"}));
    EXPECT_EQ(q[1].op, PlaceholderOp(RenameOp{"/R/o", "/R/n", "wsf:1"}));
}

}  // namespace
}  // namespace quilta::cloud_filter
