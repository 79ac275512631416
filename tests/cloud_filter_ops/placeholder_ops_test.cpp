// The placeholder primitives against the harness layer: creation records, batch creation, the
// identity probe, file conversion, the in-sync marking and its retry list; and the pure helpers
// (moved-aside names, item times, operation paths).
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "tests/cloudfiles/fixture.hpp"

namespace quilta::cloud_filter {
namespace {

using cf::testing::LayerTest;
using Kind = PlaceholderIdentity::Kind;

// Covers the pure helpers with tables of inputs, then runs the primitives against the harness
// layer. There, records from build_placeholder_create_info go through create_placeholders_in_dir
// and are read back with probe_placeholder_identity. The in-sync tests make marking fail with an
// injected fault or an exclusive handle, then inspect the retry list, which failed marks fill and
// retry_deferred_in_sync_marks works through. An injected fault covers one call, so it is armed
// again before each call that has to fail.
TEST(ConflictedCopyName, SplitsAtTheLastDotThatIsNotLeading) {
    struct Case {
        std::string name, expected;
    };
    const std::string stamp = "2025-01-31 142501";
    // The stamp goes between stem and extension: "archive.tar.gz" splits into "archive.tar" and
    // "gz". A sole leading dot, as in ".gitignore", starts no extension, and ".." is kept whole,
    // while a trailing dot counts as an empty extension and stays at the end.
    for (const auto& c : std::vector<Case>{
             {"report.pdf", "report (conflicted copy 2025-01-31 142501).pdf"},
             {"archive.tar.gz", "archive.tar (conflicted copy 2025-01-31 142501).gz"},
             {".gitignore", ".gitignore (conflicted copy 2025-01-31 142501)"},
             {"README", "README (conflicted copy 2025-01-31 142501)"},
             {"trailing.", "trailing (conflicted copy 2025-01-31 142501)."},
             {"..", ".. (conflicted copy 2025-01-31 142501)"},
             {"a.b.", "a.b (conflicted copy 2025-01-31 142501)."},
             // An extension that is not UTF-8 counts as absent; a bad stem leaves the whole name.
             {"a.\xff", "a (conflicted copy 2025-01-31 142501)"},
             {"\xff.txt", "\xff.txt (conflicted copy 2025-01-31 142501).txt"},
         })
        EXPECT_EQ(conflicted_copy_name(c.name, stamp), c.expected) << c.name;
}

// The base adds the 11644473600 seconds between 1601 and 1970 to the Unix time 1709618828, then
// multiplies by ten million to get 100 ns units.
TEST(ItemTime, ReadsBothFormsAsWindowsFileTimes) {
    // 2024-03-05T06:07:08Z as 100 ns units since 1601.
    const std::int64_t base = (1709618828LL + 11644473600LL) * 10'000'000LL;
    struct Case {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    // An offset is subtracted, so 08:07:08+02:00 equals 06:07:08Z. Seven fraction digits map one
    // to one onto units, and .5 is 5,000,000 of them. The form with a space may omit its zone, but
    // the form with T may not, and trailing text rejects the whole value.
    for (const auto& c : std::vector<Case>{
             {"2024-03-05T06:07:08Z", base},
             {"2024-03-05t06:07:08z", base},
             {"2024-03-05T08:07:08+02:00", base},
             {"2024-03-05T06:07:08.1234567Z", base + 1'234'567},
             {"2024-03-05 06:07:08.5 UTC", base + 5'000'000},
             {"2024-03-05 06:07:08", base},
             {"1970-01-01T00:00:00Z", 116'444'736'000'000'000LL},
             {"2024-03-05T06:07:08", std::nullopt},
             {"2024-03-05T06:07:08Z junk", std::nullopt},
             {"yesterday", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(item_time_to_file_time(c.text), c.expected) << c.text;
}

TEST(PlaceholderOpPath, IsTheTargetOfEachVariant) {
    // An Add stores its parent folder, so its path is the parent joined with the metadata name. A
    // Rename is known by its new path, not its old one.
    ItemMetadata m{"a.txt", ItemKind::File, 3, "", "", true};
    EXPECT_EQ(placeholder_op_path(AddOp{"/Root/WS", "wsfile:1", m}), std::filesystem::path("/Root/WS/a.txt"));
    EXPECT_EQ(placeholder_op_path(UpdateOp{"/Root/WS/b", "wsfile:1", m}), std::filesystem::path("/Root/WS/b"));
    EXPECT_EQ(placeholder_op_path(DeleteOp{"/Root/WS/c"}), std::filesystem::path("/Root/WS/c"));
    EXPECT_EQ(placeholder_op_path(RenameOp{"/Root/old", "/Root/new", "wsf:2"}), std::filesystem::path("/Root/new"));
    // Pins Rename as the fourth alternative, so reordering the variant fails here.
    EXPECT_EQ(PlaceholderOp(RenameOp{}).index(), 3u);
    EXPECT_EQ(debug_string(PlaceholderOp(DeleteOp{"/R/x"})), "Delete { path: \"/R/x\" }");
    EXPECT_EQ(debug_string(PlaceholderOp(AddOp{"/R", "wsf:1", {"d", ItemKind::Directory, 0, "", "t", false}})),
              "Add { parent_path: \"/R\", identifier: \"wsf:1\", metadata: ItemMetadata { name: \"d\", kind: "
              "Directory, size: 0, created_iso: \"\", modified_iso: \"t\", in_sync: false } }");
}

TEST(CreateInfo, FlagsFollowKindIdentityAndInSync) {
    using namespace cf::create_flags;
    struct Case {
        std::string identity;
        ItemKind kind;
        bool in_sync;
        std::uint32_t flags;
    };
    // The two flags are independent: in_sync alone decides kMarkInSync, while
    // kDisableOnDemandPopulation depends on the identity. Directories under "wsf:", "shf:" and
    // "org:" get it; "shares", "share:" and the file rows do not.
    for (const auto& c : std::vector<Case>{
             {"shares", ItemKind::Directory, false, 0},
             {"share:s1", ItemKind::Directory, true, kMarkInSync},
             {"wsf:f1", ItemKind::Directory, false, kDisableOnDemandPopulation},
             {"shf:f2", ItemKind::Directory, true, kDisableOnDemandPopulation | kMarkInSync},
             {"org:o1", ItemKind::Directory, false, kDisableOnDemandPopulation},
             {"wsfile:x", ItemKind::File, true, kMarkInSync},
             {"wsfile:x", ItemKind::File, false, 0},
         }) {
        auto rec = build_placeholder_create_info(c.identity, {"n", c.kind, 7, "", "", c.in_sync});
        EXPECT_EQ(rec.flags, c.flags) << c.identity;
    }
}

TEST(CreateInfo, FillsTimesSizeAttributesAndTheReprintedIdentity) {
    // The two times use the two accepted text forms. One second past 1970 adds 10,000,000 units,
    // which gives 116444736010000000. The change time copies the last write time, and the access
    // time stays 0.
    ItemMetadata file{"a.txt", ItemKind::File, 42, "1970-01-01T00:00:00Z", "1970-01-01 00:00:01 UTC", false};
    auto f = build_placeholder_create_info("wsfile:abc", file);
    EXPECT_EQ(f.relative_file_name, "a.txt");
    EXPECT_EQ(f.creation_time, 116'444'736'000'000'000LL);
    EXPECT_EQ(f.last_write_time, 116'444'736'010'000'000LL);
    EXPECT_EQ(f.change_time, f.last_write_time);
    EXPECT_EQ(f.last_access_time, 0);
    EXPECT_EQ(f.file_attributes, cf::attributes::kNormal);
    EXPECT_EQ(f.file_size, 42);
    EXPECT_EQ(std::string(f.file_identity.begin(), f.file_identity.end()), "wsfile:abc");

    // Bad input does not stop a record from being built: times that cannot be read become 0, and
    // an identity that does not parse is written as "root". The size of 99 is dropped because this
    // is a directory.
    ItemMetadata dir{"d", ItemKind::Directory, 99, "not a time", "", false};
    auto d = build_placeholder_create_info("no such identity", dir);
    EXPECT_EQ(d.creation_time, 0);
    EXPECT_EQ(d.last_write_time, 0);
    EXPECT_EQ(d.file_attributes, cf::attributes::kDirectory);
    EXPECT_EQ(d.file_size, 0);
    EXPECT_EQ(std::string(d.file_identity.begin(), d.file_identity.end()), "root");
}

class PrimitivesTest : public LayerTest {};

TEST_F(PrimitivesTest, CreatedPlaceholdersProbeBackWithTheirIdentity) {
    std::vector<cf::PlaceholderCreateInfo> recs{
        build_placeholder_create_info("wsf:f1", {"Docs", ItemKind::Directory, 0, "", "", true}),
        build_placeholder_create_info("wsfile:x1", {"a.txt", ItemKind::File, 5, "", "", true}),
    };
    // The call writes each record's outcome into its result field, so the vector is changed in
    // place and the records are checked one by one afterwards.
    ASSERT_TRUE(create_placeholders_in_dir(root, recs));
    for (auto& r : recs) EXPECT_EQ(r.result, cf::hr::kOk);

    auto dir = probe_placeholder_identity(root / "Docs");
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, PlaceholderIdentity::workspace_folder("f1"));
    auto file = probe_placeholder_identity(root / "a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, PlaceholderIdentity::workspace_file("x1"));
    // Creation gives the file a size of 5 but no content, so it must start out dehydrated.
    EXPECT_FALSE(front->stat(root / "a.txt")->placeholder->state.hydrated);
}

TEST_F(PrimitivesTest, AnOverLongIdentityFailsOnlyItsOwnRecord) {
    // The identifier alone fills the limit, and the seven bytes of "wsfile:" push the identity
    // over it.
    std::string long_id(kMaxIdentityBytes, 'x');
    std::vector<cf::PlaceholderCreateInfo> recs{
        build_placeholder_create_info("wsfile:" + long_id, {"long", ItemKind::File}),
        build_placeholder_create_info("wsfile:short", {"short", ItemKind::File}),
    };
    EXPECT_EQ(recs[0].file_identity.size(), kMaxIdentityBytes + 7);  // kept whole, never cut
    // The batch reports success although its first record is refused, so a caller must read every
    // result and not just the return value.
    ASSERT_TRUE(create_placeholders_in_dir(root, recs));
    EXPECT_EQ(recs[0].result, cf::hr::kInvalidArg);
    EXPECT_EQ(recs[1].result, cf::hr::kOk);
    // The dereference unwraps a successful probe; the empty identity inside shows that nothing was
    // left at the refused name.
    EXPECT_FALSE(*probe_placeholder_identity(root / "long"));

    // With no parent directory there is nowhere to put any record, and here the call itself fails.
    std::vector<cf::PlaceholderCreateInfo> lost{build_placeholder_create_info("wsfile:x", {"a", ItemKind::File})};
    EXPECT_FALSE(create_placeholders_in_dir(root / "nowhere", lost));
}

// A probe has three outcomes that callers must keep apart: an identity, a successful but empty
// answer, and an error.
TEST_F(PrimitivesTest, ProbeGivesNoneForPlainAndMissingItemsAndAnErrorOtherwise) {
    std::ofstream(b("plain.txt")) << "x";
    auto plain = probe_placeholder_identity(root / "plain.txt");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain);
    // The parent folders are missing too, and that still counts as absent, not as an error.
    auto missing = probe_placeholder_identity(root / "no" / "such" / "file");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // The same file gave an empty answer above, so the error can only come from the injected
    // fault. A denied read must not pass for "not a placeholder".
    front->faults().fail_next(cf::FaultPoint::GetPlaceholderInfo, cf::CfError{cf::hr::kAccessDenied, "Access is denied."});
    auto denied = probe_placeholder_identity(root / "plain.txt");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), skyvane::ProviderError::Kind::IdentityUnreadable);
    EXPECT_EQ(denied.error().message(), "placeholder identity unreadable: CfGetPlaceholderInfo(" +
                                            p("plain.txt") + "): Access is denied. (0x80070005)");
}

TEST_F(PrimitivesTest, ConvertFileToPlaceholderKeepsContentAndReportsEachFailingStep) {
    std::ofstream(b("local.txt")) << "hello";
    // Conversion attaches the identity to a file that already has data. The data stays local, so
    // the file is hydrated, but it is not marked in sync.
    ASSERT_TRUE(convert_file_to_placeholder(root / "local.txt", PlaceholderIdentity::workspace_file("w9")));
    auto rec = record("local.txt");
    EXPECT_FALSE(rec.state.in_sync);
    EXPECT_TRUE(rec.state.hydrated);
    EXPECT_EQ(*probe_placeholder_identity(root / "local.txt"), PlaceholderIdentity::workspace_file("w9"));
    EXPECT_EQ(*front->read_all(root / "local.txt"), "hello");

    // A missing file fails at the open step, which the message names. Only the start is compared
    // because the rest is the system's own wording.
    auto missing = convert_file_to_placeholder(root / "gone.txt", PlaceholderIdentity::workspace_file("w1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), skyvane::ProviderError::Kind::MutationFailed);
    EXPECT_TRUE(missing.error().message().starts_with("mutation failed: open(" + p("gone.txt") + "): "))
        << missing.error().message();

    std::ofstream(b("other.txt")) << "x";
    // Here the open succeeds and the conversion is what fails, so the message names the later
    // step.
    front->faults().fail_next(cf::FaultPoint::ConvertToPlaceholder, cf::CfError{cf::hr::kFail, "refused"});
    auto refused = convert_file_to_placeholder(root / "other.txt", PlaceholderIdentity::workspace_file("w2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "mutation failed: CfConvertToPlaceholder(" + p("other.txt") + ", file): refused (0x80004005)");
    // The handle was closed: the file can be converted now.
    EXPECT_TRUE(convert_file_to_placeholder(root / "other.txt", PlaceholderIdentity::workspace_file("w2")));
}

// The retry list lives outside the fixture and would carry entries from one test into the next, so
// it is emptied before and after each. retries() returns a copy and gives up the lock at once,
// which leaves the list free for the next marking call.
class InSyncMarkTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        lock_in_sync_retry_queue()->clear();
    }
    void TearDown() override {
        lock_in_sync_retry_queue()->clear();
        LayerTest::TearDown();
    }
    std::deque<InSyncRetry> retries() { return *lock_in_sync_retry_queue(); }
};

TEST_F(InSyncMarkTest, MarksAPlaceholderAndSkipsWhatIsNotThere) {
    // Flags of 0 leave out kMarkInSync, so the state read below can only come from the marking
    // call.
    create("", {cf::testing::file_record("f.txt", 3, "wsfile:1", 0)});
    mark_placeholder_in_sync(root / "f.txt", 0);
    EXPECT_TRUE(record("f.txt").state.in_sync);
    // A missing item is skipped and not queued, since a retry would have nothing to mark.
    mark_placeholder_in_sync(root / "missing.txt", 0);
    EXPECT_TRUE(retries().empty());
}

TEST_F(InSyncMarkTest, FailuresQueueWithOneMoreAttemptUntilTheFourthRetry) {
    create("", {cf::testing::file_record("f.txt", 3, "wsfile:1", 0)});
    log::Capture logs;
    // The argument is the number of attempts already used. Failing with 0 queues a 1 and failing
    // with 3 queues a 4, but failing with 4 queues nothing and logs the exhaustion. An item
    // therefore gets one first try and four retries.
    for (std::uint32_t attempts : {0u, 3u, 4u}) {
        front->faults().fail_next(cf::FaultPoint::UpdatePlaceholder);
        mark_placeholder_in_sync(root / "f.txt", attempts);
    }
    EXPECT_EQ(retries(), (std::deque<InSyncRetry>{{root / "f.txt", 1}, {root / "f.txt", 4}}));
    EXPECT_TRUE(logs.contains("in-sync mark failed and retries exhausted — Explorer will keep showing this item as "
                              "syncing until the OS rebuilds the placeholder"));
    EXPECT_FALSE(record("f.txt").state.in_sync);
}

TEST_F(InSyncMarkTest, EachCycleRetriesOnceUntilTheFifthFailureAndAVanishedItemLeavesTheList) {
    create("", {cf::testing::file_record("f.txt", 3, "wsfile:1", 0), cf::testing::file_record("g.txt", 3, "wsfile:2", 0)});
    log::Capture logs;
    // With an empty list a cycle does nothing and logs nothing.
    retry_deferred_in_sync_marks();
    EXPECT_FALSE(logs.contains("retrying deferred in-sync marks"));
    // An exclusive holder makes every open fail, as another program's handle would.
    auto held = cf::CfOpenFileWithOplock(p("f.txt"), cf::open_flags::kExclusive);
    ASSERT_TRUE(held);
    // This fault is meant for g.txt. Marking f.txt already fails at the open because of the
    // exclusive handle, so it never reaches the update and leaves the fault armed for the next
    // call.
    front->faults().fail_next(cf::FaultPoint::UpdatePlaceholder);
    mark_placeholder_in_sync(root / "f.txt", 0);
    mark_placeholder_in_sync(root / "g.txt", 0);
    EXPECT_EQ(retries(), (std::deque<InSyncRetry>{{root / "f.txt", 1}, {root / "g.txt", 1}}));
    // Removing g.txt makes the next cycle find it gone and drop its entry, while f.txt stays held
    // and keeps failing.
    std::filesystem::remove(b("g.txt"));
    // Each cycle tries the entry once and puts it back with its count raised, so three cycles take
    // f.txt from 1 to 4.
    for (std::uint32_t cycle = 2; cycle <= 4; ++cycle) {
        retry_deferred_in_sync_marks();
        EXPECT_EQ(retries(), (std::deque<InSyncRetry>{{root / "f.txt", cycle}})) << cycle;
    }
    EXPECT_TRUE(logs.contains("in-sync mark skipped: placeholder no longer exists"));
    EXPECT_TRUE(logs.contains("retrying deferred in-sync marks"));
    // The entry now stands at 4, so this fifth failure is its last and it is not queued again.
    retry_deferred_in_sync_marks();
    EXPECT_TRUE(retries().empty());
    EXPECT_TRUE(logs.contains("in-sync mark failed and retries exhausted — Explorer will keep showing this item as "
                              "syncing until the OS rebuilds the placeholder"));
    // Running out of retries does not bar the path: once the handle is closed, a fresh mark
    // starting from 0 succeeds.
    cf::CfCloseHandle(*held);
    mark_placeholder_in_sync(root / "f.txt", 0);
    EXPECT_TRUE(record("f.txt").state.in_sync);
    EXPECT_TRUE(logs.contains("cleared in-sync overlay"));
}

TEST_F(InSyncMarkTest, AFullRetryListDropsItsOldestEntry) {
    create("", {cf::testing::file_record("f.txt", 3, "wsfile:1", 0)});
    {
        // The block gives up the lock before the marking call, which has to reach the same list.
        // The paths need not exist, because only their number and order matter.
        auto q = lock_in_sync_retry_queue();
        for (std::size_t i = 0; i < kInSyncRetryCapacity; ++i) q->push_back({root / std::to_string(i), 1});
    }
    log::Capture logs;
    front->faults().fail_next(cf::FaultPoint::UpdatePlaceholder);
    mark_placeholder_in_sync(root / "f.txt", 0);
    auto q = retries();
    ASSERT_EQ(q.size(), kInSyncRetryCapacity);
    // Entry "0" made room for the new one, so "1" is now the oldest and the size stays at
    // capacity.
    EXPECT_EQ(q.front().path, root / "1");
    EXPECT_EQ(q.back(), (InSyncRetry{root / "f.txt", 1}));
    EXPECT_TRUE(logs.contains("in-sync retry queue full, dropping oldest entry"));
}

}  // namespace
}  // namespace quilta::cloud_filter
