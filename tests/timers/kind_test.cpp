// TimerKind's text form, equality and hashing, and the table operations on their own.
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/timers.hpp"

namespace quilta::base {
namespace {

// Pins down how timers are named, compared and registered, with no clock or loop involved. The
// first two tests run tables of cases over the text form and over equality with hashing, since the
// text ends up in error messages and the kind is the key of the table. The rest work on a
// TimerTable and on the tokens it hands out: whether an entry was kept, replaced or removed is
// read from which token got cancelled.
TEST(TimerKindText, FixedKindsAndQuotedCustomNames) {
    struct Case {
        TimerKind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {TimerKind::SyncTimer, "SyncTimer"},
        {TimerKind::UpdateCheck, "UpdateCheck"},
        {TimerKind::HeartbeatTimer, "HeartbeatTimer"},
        {TimerKind::FileHistoryCleanup, "FileHistoryCleanup"},
        {TimerKind::Housekeeping, "Housekeeping"},
        {TimerKind::CreditUsage, "CreditUsage"},
        {TimerKind::custom("token_refresh"), R"(Custom("token_refresh"))"},
        {TimerKind::custom(""), R"(Custom(""))"},
        {TimerKind::custom(R"(say "hi")"), R"(Custom("say \"hi\""))"},
        {TimerKind::custom(R"(C:\dir)"), R"(Custom("C:\\dir"))"},
        {TimerKind::custom("a\nb\tc\rd"), R"(Custom("a\nb\tc\rd"))"},
        {TimerKind::custom(std::string("nul\0end", 7)), R"(Custom("nul\0end"))"},
        {TimerKind::custom("esc\x1b" "bell\x07" "del\x7f"), R"(Custom("esc\u{1b}bell\u{7}del\u{7f}"))"},
        {TimerKind::custom("c1\xc2\x85"), R"(Custom("c1\u{85}"))"},
        {TimerKind::custom("caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x95\x92"), "Custom(\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x95\x92\")"},
        {TimerKind::custom("bad\xff" "cut\xe2\x80"), R"(Custom("bad\x{ff}cut\x{e2}\x{80}"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.kind.text(), c.text) << c.text;
}

TEST(TimerKindIdentity, EqualityIsVariantAndExactName) {
    struct Case {
        TimerKind a, b;
        bool equal;
    };
    // A name differs by case or by one trailing space, and a custom name spelled like a fixed kind
    // is still not that kind.
    const std::vector<Case> cases = {
        {TimerKind::SyncTimer, TimerKind::SyncTimer, true},
        {TimerKind::SyncTimer, TimerKind::UpdateCheck, false},
        {TimerKind::custom("token_refresh"), TimerKind::custom("token_refresh"), true},
        {TimerKind::custom("token_refresh"), TimerKind::custom("Token_Refresh"), false},
        {TimerKind::custom("token_refresh"), TimerKind::custom("token_refresh "), false},
        {TimerKind::custom("SyncTimer"), TimerKind::SyncTimer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.text() + " vs " + c.b.text());
        EXPECT_EQ(c.a == c.b, c.equal);
        // Equal kinds must hash alike; unequal ones may collide, so nothing is asked of their
        // hashes.
        if (c.equal) {
            EXPECT_EQ(std::hash<TimerKind>{}(c.a), std::hash<TimerKind>{}(c.b));
        }
        // Uses hash and equality together, as a lookup does: an equal pair leaves one element, an
        // unequal pair two.
        std::unordered_set<TimerKind> set{c.a, c.b};
        EXPECT_EQ(set.size(), c.equal ? 1u : 2u);
    }
}

TEST(TimerTableOps, TryInsertRefusesAndLeavesTheEntryAlone) {
    TimerTable table;
    auto first = table.try_insert_timer(TimerKind::SyncTimer);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(table.has_timer(TimerKind::SyncTimer));

    auto second = table.try_insert_timer(TimerKind::SyncTimer);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "Timer SyncTimer is already running");
    // The refused call must not disturb the holder of the entry.
    EXPECT_FALSE(first->is_cancelled());

    // The entry is still the first token: cancelling by kind reaches it.
    table.cancel_timer(TimerKind::SyncTimer);
    EXPECT_TRUE(first->is_cancelled());
    // Cancelling also removes the entry, so the kind is free again.
    EXPECT_FALSE(table.has_timer(TimerKind::SyncTimer));

    auto custom = table.try_insert_timer(TimerKind::custom("token_refresh"));
    ASSERT_TRUE(custom.has_value());
    auto refused = table.try_insert_timer(TimerKind::custom("token_refresh"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, R"(Timer Custom("token_refresh") is already running)");
}

TEST(TimerTableOps, InsertCancelsTheTokenItReplaces) {
    TimerTable table;
    // Unlike try_insert_timer, insert_timer takes over an occupied kind and cancels the token it
    // displaces.
    auto old_token = table.insert_timer(TimerKind::Housekeeping);
    auto new_token = table.insert_timer(TimerKind::Housekeeping);
    EXPECT_TRUE(old_token.is_cancelled());
    EXPECT_FALSE(new_token.is_cancelled());
    EXPECT_FALSE(old_token.same_as(new_token));
    // Reaches the second token, which shows that the table kept the newer one.
    table.cancel_timer(TimerKind::Housekeeping);
    EXPECT_TRUE(new_token.is_cancelled());
}

TEST(TimerTableOps, CancelAbsentChangesNothingAndCancelAllEmptiesTheTable) {
    TimerTable table;
    auto sync = table.insert_timer(TimerKind::SyncTimer);
    auto named = table.insert_timer(TimerKind::custom("ReportFlushTimer"));

    table.cancel_timer(TimerKind::CreditUsage);
    // Differs from the stored name in case alone and so matches no entry.
    table.cancel_timer(TimerKind::custom("reportflushtimer"));
    EXPECT_FALSE(sync.is_cancelled());
    EXPECT_FALSE(named.is_cancelled());
    EXPECT_TRUE(table.has_timer(TimerKind::SyncTimer));
    EXPECT_TRUE(table.has_timer(TimerKind::custom("ReportFlushTimer")));

    table.cancel_all_timers();
    EXPECT_TRUE(sync.is_cancelled());
    EXPECT_TRUE(named.is_cancelled());
    EXPECT_FALSE(table.has_timer(TimerKind::SyncTimer));
    EXPECT_FALSE(table.has_timer(TimerKind::custom("ReportFlushTimer")));
    // An emptied table accepts the same kind again.
    EXPECT_TRUE(table.try_insert_timer(TimerKind::SyncTimer).has_value());
}

}  // namespace
}  // namespace quilta::base
