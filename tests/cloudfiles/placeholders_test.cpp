// The layer's own placeholder calls and the state rules it keeps, without a provider.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>

#include "tests/cloudfiles/fixture.hpp"

namespace quilta::cf {
namespace {

using testing::bytes;
using testing::dir_record;
using testing::file_record;

// transfer_range_error returns an optional that is empty when the range is accepted. The table
// pins three rules: the offset is a multiple of 4096, the length is positive and the range ends
// within the size, and a length that is not a multiple of 4096 passes only when it ends exactly at
// the size.
TEST(TransferRange, AlignmentAndBounds) {
    struct Case {
        std::int64_t offset, length, size;
        bool ok;
    };
    // 4 * M is 4194304, so the second case has 805696 bytes left, not a multiple of 4096, and is
    // accepted because 4194304 + 805696 is exactly 5000000. With a length of M from the same
    // offset the end would be 5242880, past the size, and the range is refused.
    const std::int64_t M = 1 << 20;
    for (const auto& c : std::vector<Case>{
             {0, M, 5000000, true},            // a full aligned slice
             {4 * M, 5000000 - 4 * M, 5000000, true},  // unaligned length reaching end of file
             {0, 100, 100, true},              // a small file in one go
             {0, 4096, 4096, true},
             {4096, 8192, 5000000, true},
             {100, 4096, 5000000, false},      // unaligned offset
             {0, 4000, 5000000, false},        // unaligned length short of the end
             {4096000, 4000, 10000000, false},  // short tail not reaching the end
             {4 * M, M, 5000000, false},       // beyond the logical size
             {0, 0, 100, false},
             {-4096, 4096, 100000, false},
         }) {
        // The trace prints the range and the size, since a failing row of numbers could not be
        // told apart otherwise.
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length << " of " << c.size);
        EXPECT_EQ(!transfer_range_error(c.offset, c.length, c.size).has_value(), c.ok);
    }
}

// The derived name gives these tests their own suite; the temporary folder, sync root, backing
// folder, layer and front they use come from the fixture base.
class PlaceholdersTest : public testing::LayerTest {};

// One batch mixes good and bad records to show that a failure stays with its record: the call
// succeeds, the bad ones carry their own code in result, and records after them are still created.
TEST_F(PlaceholdersTest, CreatePlaceholdersGivesEachRecordItsOwnResult) {
    std::ofstream(b("taken")) << "mine";
    std::vector<PlaceholderCreateInfo> records = {
        file_record("a.txt", 5000, "wsfile:a"),
        file_record("taken", 10, "wsfile:t"),
        file_record("bad/name", 10, "wsfile:x"),
        file_record(std::string("nul\0x", 5), 10, "wsfile:y"),
        dir_record("Docs", "wsf:d", create_flags::kDisableOnDemandPopulation),
    };
    // Times count 100 ns steps from 1601. Dividing by 10000000 gives 13253932800 seconds, and
    // taking off the 11644473600 seconds between 1601 and 1970 leaves 1609459200, the value stat
    // is expected to show below.
    records[0].last_write_time = 132539328000000000LL;  // 2021-01-01
    records[0].creation_time = 132000000000000000LL;
    std::uint32_t processed = 0;
    auto r = CfCreatePlaceholders(root.string(), records, 0, &processed);
    ASSERT_TRUE(r) << r.error().text();
    // processed counts the records handled, not those created: it is 5 although three of them were
    // refused.
    EXPECT_EQ(processed, 5u);
    EXPECT_EQ(records[0].result, hr::kOk);
    EXPECT_EQ(records[1].result, hr::kAlreadyExists);
    EXPECT_EQ(records[2].result, hr::kInvalidArg);
    EXPECT_EQ(records[3].result, hr::kInvalidArg);
    EXPECT_EQ(records[4].result, hr::kOk);

    // A new file is dehydrated: empty on disk, its size and times in the record.
    auto a = record("a.txt");
    EXPECT_EQ(a.identity, bytes("wsfile:a"));
    EXPECT_FALSE(a.state.hydrated);
    EXPECT_TRUE(a.state.in_sync);
    // The file on disk stays empty while the placeholder is dehydrated, so code that needs the
    // size programs see must take it from the record, as visible_size does, and not from stat.
    EXPECT_EQ(a.disk_size, 0);
    EXPECT_EQ(a.visible_size(), 5000);
    EXPECT_EQ(a.state.creation_time, 132000000000000000LL);
    struct stat st{};
    ASSERT_EQ(::stat(b("a.txt").c_str(), &st), 0);
    // The modification time is applied to the real file as well, whereas the creation time is
    // checked through the state record.
    EXPECT_EQ(st.st_mtim.tv_sec, 1609459200);
    // The existing plain file is untouched.
    std::ifstream in(b("taken"));
    // Creating over a taken name must not convert, truncate or replace what is there; the local
    // bytes have to survive the kAlreadyExists result.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

// Created through the folder's descriptor, each item keeps its identity whether it sits beside the
// record or in the side store, and one refused for its identity leaves nothing behind; removed,
// none leaves anything behind.
TEST_F(PlaceholdersTest, CreatedPlaceholdersKeepIdentitiesOfEverySize) {
    struct Case {
        std::string name;
        std::size_t identity_size;
        bool folder;
        HResult result;
    };
    // The sizes sit on both sides of each limit: an identity of exactly kInlineIdentityLimit still
    // fits beside the record, one byte more moves it to the side store, and one byte beyond
    // kMaxIdentityLength is refused.
    const std::vector<Case> cases = {
        {"empty", 0, false, hr::kOk},
        {"inline", kInlineIdentityLimit, false, hr::kOk},
        {"side", kInlineIdentityLimit + 1, false, hr::kOk},
        {"largest", kMaxIdentityLength, false, hr::kOk},
        {"side_folder", kInlineIdentityLimit + 1, true, hr::kOk},
        {"too_large", kMaxIdentityLength + 1, false, hr::kInvalidArg},
    };
    std::vector<PlaceholderCreateInfo> records;
    for (const auto& c : cases) {
        // Each identity is filled with its own letter, chosen from the number of records so far,
        // so a mix-up between items would show. The third case gets 'c', which the check below
        // rebuilds as 'a' + 2.
        const std::string identity(c.identity_size, static_cast<char>('a' + records.size()));
        records.push_back(c.folder ? dir_record(c.name, identity, 0) : file_record(c.name, 10, identity));
    }
    // The processed count is optional; null is passed because the per-record results are what
    // matter here.
    ASSERT_TRUE(CfCreatePlaceholders(root.string(), records, 0, nullptr));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(records[i].result, cases[i].result);
        // A refused identity must not leave a half-made file, so the name has to be absent from
        // the backing folder, and there is no record to look at further.
        if (cases[i].result != hr::kOk) {
            EXPECT_FALSE(std::filesystem::exists(b(cases[i].name)));
            continue;
        }
        auto r = record(cases[i].name);
        EXPECT_EQ(r.identity, std::vector<std::uint8_t>(cases[i].identity_size, static_cast<std::uint8_t>('a' + i)));
        EXPECT_EQ(r.is_directory, cases[i].folder);
        EXPECT_EQ(r.visible_size(), cases[i].folder ? 0 : 10);
        // Removed, an item takes its side-store entry along.
        const auto side = SyncRootRegistry::side_store_for(backing) / std::to_string(r.inode);
        // The side-store entry is named after the item's inode number, so its path has to be
        // worked out while the record can still be read, before the removal below.
        EXPECT_EQ(std::filesystem::exists(side), cases[i].identity_size > kInlineIdentityLimit);
        ASSERT_TRUE(RemoveItemOwn(p(cases[i].name)));
        EXPECT_FALSE(std::filesystem::exists(b(cases[i].name)));
        EXPECT_FALSE(std::filesystem::exists(side));
    }
}

// The batch removal judges each entry by its own record: only placeholders in sync go, unless
// local work may go too; folders are left to the caller.
TEST_F(PlaceholdersTest, RemovingFilesInOneCallKeepsLocalWorkAndLeavesFolders) {
    // One byte over the inline limit forces this identity into the side store, which lets the test
    // see whether batch removal cleans up there too.
    const std::string long_identity(kInlineIdentityLimit + 1, 's');
    // Builds a fresh folder holding one entry for each kind the table expects. The lambda returns
    // nothing because the ASSERT macros inside it leave by a plain return.
    auto make = [&](const std::string& dir) {
        std::vector<PlaceholderCreateInfo> folder = {dir_record(dir, "wsf:" + dir, create_flags::kDisableOnDemandPopulation)};
        ASSERT_TRUE(CfCreatePlaceholders(root.string(), folder, 0, nullptr));
        // The trailing 0 for "pending" replaces the default flags, so that placeholder is created
        // not in sync and counts as local work.
        std::vector<PlaceholderCreateInfo> records = {
            file_record("synced", 10, "wsfile:s"), file_record("pending", 10, "wsfile:p", 0),
            file_record("side", 10, long_identity), dir_record("sub", "wsf:sub", 0)};
        ASSERT_TRUE(CfCreatePlaceholders(p(dir), records, 0, nullptr));
        std::ofstream(b(dir + "/plain")) << "mine";
        // A copy carries the records of another inode, which make it no placeholder.
        std::ofstream(b(dir + "/copied")) << "copy";
        // Both attributes are copied byte for byte, so "copied" looks like a placeholder until the
        // inode in its record is compared with its own.
        for (const char* name : {kStateXattr, kIdentityXattr}) {
            char buf[64];
            // getxattr fails with -1 if the value is larger than the buffer, so the check that
            // follows also catches a record that outgrew 64 bytes.
            const auto n = ::getxattr(b(dir + "/synced").c_str(), name, buf, sizeof buf);
            ASSERT_GT(n, 0);
            ASSERT_EQ(::setxattr(b(dir + "/copied").c_str(), name, buf, static_cast<std::size_t>(n), 0), 0);
        }
    };
    struct Case {
        std::string name;
        Removal kept_work, all;  // outcome with local work kept, and without
    };
    // The entry "a/b" has to stay last, because the error code is later read from entries.back().
    // "absent" is not an error: something already gone is reported as Missing.
    const std::vector<Case> cases = {
        {"synced", Removal::Removed, Removal::Removed}, {"side", Removal::Removed, Removal::Removed},
        {"pending", Removal::Kept, Removal::Removed},   {"plain", Removal::Kept, Removal::Removed},
        {"copied", Removal::Kept, Removal::Removed},    {"sub", Removal::Folder, Removal::Folder},
        {"absent", Removal::Missing, Removal::Missing}, {"a/b", Removal::Failed, Removal::Failed},
    };
    // Each pass works in its own folder, since the first one has already removed some of the
    // entries the second needs.
    for (const bool keep : {true, false}) {
        const std::string dir = keep ? "keep" : "all";
        SCOPED_TRACE(dir);
        make(dir);
        const auto side = SyncRootRegistry::side_store_for(backing) / std::to_string(record(dir + "/side").inode);
        ASSERT_TRUE(std::filesystem::exists(side));
        std::vector<RemoveEntry> entries;
        for (const auto& c : cases) entries.push_back(RemoveEntry{c.name});
        // The call itself succeeds although "a/b" fails; a caller has to read every entry's
        // outcome to learn what happened.
        ASSERT_TRUE(RemoveFilesOwn(p(dir), entries, keep));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const auto want = keep ? cases[i].kept_work : cases[i].all;
            EXPECT_EQ(entries[i].outcome, want);
            // Only the Kept and Folder outcomes leave something on disk; a removed, missing or
            // refused name must not exist afterwards.
            const bool stays = want == Removal::Kept || want == Removal::Folder;
            EXPECT_EQ(std::filesystem::exists(b(dir + "/" + cases[i].name)), stays);
        }
        EXPECT_EQ(entries.back().error.code, hr::kInvalidArg);
        // "side" is in sync, so it goes in both passes, and its side-store file must go with it.
        EXPECT_FALSE(std::filesystem::exists(side));
    }
    // No folder: nothing by those names; outside every root: the call fails.
    std::vector<RemoveEntry> entries{RemoveEntry{"x"}};
    // A folder that no longer exists is treated like one without these names: the call succeeds
    // and marks the entry Missing. A path outside every root has nothing to answer for it and
    // fails as a whole.
    ASSERT_TRUE(RemoveFilesOwn(p("gone"), entries, true));
    EXPECT_EQ(entries[0].outcome, Removal::Missing);
    auto outside = RemoveFilesOwn((tmp.path() / "outside").string(), entries, true);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code, hr::from_status(status::kNotUnderSyncRoot));
}

// The base folder is judged before any record, so these errors come back from the call instead of
// in a record's result. A folder inside the root that is not a placeholder is refused just like a
// missing one, but with a different code.
TEST_F(PlaceholdersTest, CreatePlaceholdersFailsWholeOnlyForABadBase) {
    std::filesystem::create_directories(b("plain"));
    struct Case {
        std::string base;
        HResult code;
    };
    for (const auto& c : std::vector<Case>{{p("plain"), hr::kNotACloudFile},
                                           {p("missing"), hr::kFileNotFound},
                                           {(tmp.path() / "outside").string(), hr::from_status(status::kNotUnderSyncRoot)}}) {
        SCOPED_TRACE(c.base);
        std::vector<PlaceholderCreateInfo> records = {file_record("x", 1, "wsfile:x")};
        auto r = CfCreatePlaceholders(c.base, records, 0, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        // A failed call also has to leave a text for GetErrorInfo, which callers read separately
        // from the returned error.
        EXPECT_FALSE(GetErrorInfo().empty());
    }
}

// The default is opposite for the two routes. A folder created without flags still waits for its
// contents, while one converted without flags counts as populated; each route has a flag that
// turns this around.
TEST_F(PlaceholdersTest, PopulationFollowsTheCreationRoute) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        bool populated;
    };
    // The folder gets a child before conversion, so it is converted with contents already inside.
    // The handle is closed before the record is looked at.
    auto convert_dir = [&](const std::string& name, std::uint32_t flags) {
        std::filesystem::create_directories(b(name) / "child");
        auto h = CreateFileW(p(name));
        ASSERT_TRUE(h);
        ASSERT_TRUE(CfConvertToPlaceholder(*h, bytes("share:" + name), flags));
        CloseHandle(*h);
    };
    std::vector<Case> cases = {
        {"created_flag", [&](auto& n) { create("", {dir_record(n, "wsf:1", create_flags::kDisableOnDemandPopulation)}); }, true},
        {"created_plain", [&](auto& n) { create("", {dir_record(n, "share:2", 0)}); }, false},
        {"converted_on_demand", [&](auto& n) { convert_dir(n, convert_flags::kEnableOnDemandPopulation); }, false},
        {"converted_plain", [&](auto& n) { convert_dir(n, 0); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(c.name);
        EXPECT_EQ(record(c.name).state.populated, c.populated);
    }
}

// Each action starts from a file known to be in sync, so a cleared flag can only come from that
// action. Changes to content, size or times clear it; opening and reading do not.
TEST_F(PlaceholdersTest, InSyncTransitions) {
    struct Case {
        std::string name;
        // Actions return FrontVoid so that all fit one table; the read drops its bytes through map
        // and keeps just success or failure.
        std::function<FrontVoid(const std::string&)> act;
        bool in_sync_after;
    };
    struct timespec later{1700000000, 0};
    std::vector<Case> cases = {
        {"write", [&](auto& f) { return front->write(p(f), 0, "new"); }, false},
        {"truncate", [&](auto& f) { return front->truncate(p(f), 2); }, false},
        {"mtime", [&](auto& f) { return front->set_times(p(f), later); }, false},
        {"creation", [&](auto& f) { return front->set_times(p(f), std::nullopt, FileTime{132000000000000000LL}); }, false},
        {"read", [&](auto& f) { return front->read(p(f), 0, 3).map([](auto&&) {}); }, true},
        {"open", [&](auto& f) { return front->open(p(f)); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case converts its own file, named after the case, so one case's cleared flag
        // cannot carry over to the next.
        converted_file(c.name, "content", convert_flags::kMarkInSync);
        ASSERT_TRUE(record(c.name).state.in_sync);
        auto r = c.act(c.name);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(record(c.name).state.in_sync, c.in_sync_after);
    }
    // Only an update marks it in sync again.
    auto h = CfOpenFileWithOplock(p("write"), open_flags::kExclusive | open_flags::kWriteAccess);
    ASSERT_TRUE(h);
    ASSERT_TRUE(CfUpdatePlaceholder(*h, nullptr, {}, {}, update_flags::kMarkInSync));
    CfCloseHandle(*h);
    EXPECT_TRUE(record("write").state.in_sync);
    EXPECT_EQ(record("write").identity, bytes("wsfile:write"));  // no identity given: kept
}

// The number read with the placeholder's info moves with every change a program makes through a
// front, so "mark in sync if unchanged" is one step with the check: bytes written after they were
// compared are never marked in sync, nor is a file a program still holds open for writing.
TEST_F(PlaceholdersTest, AnUpdateGivenAUsnAppliesOnlyIfNoProgramChangedTheItemSince) {
    struct timespec later{1700000000, 0};
    struct Case {
        std::string name;
        std::function<FrontVoid(const std::string&)> meanwhile;
        bool marked;
    };
    // The rows differ only in what happens between reading the number and updating. Reading must
    // not move it, or a provider could not mark a file that was merely looked at.
    const std::vector<Case> cases = {
        {"nothing", [](auto&) { return FrontVoid{}; }, true},
        {"read", [&](auto& f) { return front->read(p(f), 0, 3).map([](auto&&) {}); }, true},
        {"write", [&](auto& f) { return front->write(p(f), 0, "new"); }, false},
        {"truncate", [&](auto& f) { return front->truncate(p(f), 2); }, false},
        {"mtime", [&](auto& f) { return front->set_times(p(f), later); }, false},
        {"open for writing", [&](auto& f) -> FrontVoid {
             // Nothing is written here. The open for writing is reported straight to the core and
             // is still in force when the update runs, so the refusal comes from the open alone.
             front->core().file_opened(static_cast<ino_t>(record(f).inode), true, false);
             return {};
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file starts not in sync, so the flag read at the end is true only if the conditional
        // update really marked it.
        converted_file(c.name, "content", 0);
        auto plain = CreateFileW(p(c.name));
        ASSERT_TRUE(plain);
        // The number has to be taken before the action runs; read afterwards it would already
        // include the change, and the update would pass.
        auto info = CfGetPlaceholderInfo(*plain);
        CloseHandle(*plain);
        ASSERT_TRUE(info);
        ASSERT_TRUE(c.meanwhile(c.name));
        auto h = CfOpenFileWithOplock(p(c.name), open_flags::kExclusive | open_flags::kWriteAccess);
        ASSERT_TRUE(h);
        // The last argument is the expected number. If it no longer matches, the update fails with
        // kCloudFileNotInSync and the flag stays as it was.
        auto marked = CfUpdatePlaceholder(*h, nullptr, {}, {}, update_flags::kMarkInSync, &info->usn);
        CfCloseHandle(*h);
        EXPECT_EQ(marked.has_value(), c.marked);
        if (!marked) { EXPECT_EQ(marked.error().code, hr::kCloudFileNotInSync); }
        EXPECT_EQ(record(c.name).state.in_sync, c.marked);
    }
}

// Each row isolates one reason. "desktop.ini" is marked in sync as well as always full, so the
// sync check cannot be what refuses it.
TEST_F(PlaceholdersTest, DehydrationIsRefusedForNotInSyncAndAlwaysFull) {
    struct Case {
        std::string name;
        std::uint32_t flags;
        NtStatus status;
    };
    for (const auto& c : std::vector<Case>{{"not_in_sync", 0, status::kNotInSync},
                                           {"desktop.ini", convert_flags::kMarkInSync | convert_flags::kAlwaysFull,
                                            status::kDehydrationDisallowed}}) {
        SCOPED_TRACE(c.name);
        converted_file(c.name, "keep me", c.flags);
        auto r = front->dehydrate(p(c.name));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_TRUE(record(c.name).state.hydrated);
        // A refusal must come before anything is dropped: the file is still hydrated and its bytes
        // can be read back.
        EXPECT_EQ(*front->read_all(p(c.name)), "keep me");
    }
    // The recorder holds no callbacks, so both refusals were decided, and the content read,
    // without asking a provider.
    EXPECT_TRUE(layer->recorder().callbacks().empty());
}

// Conversion takes the local bytes as they are: the file is hydrated at once and its size is that
// of "hello", 5. Without the mark-in-sync flag it still counts as not in sync.
TEST_F(PlaceholdersTest, ConversionKeepsContentAndRefusesPlaceholders) {
    converted_file("f", "hello", 0);
    auto rec = record("f");
    EXPECT_TRUE(rec.state.hydrated);
    EXPECT_FALSE(rec.state.in_sync);
    EXPECT_EQ(rec.visible_size(), 5);
    EXPECT_EQ(*front->read_all(p("f")), "hello");
    auto h = CreateFileW(p("f"));
    ASSERT_TRUE(h);
    // A file that is already a placeholder cannot be converted again, not even with a different
    // identity; changing one goes through CfUpdatePlaceholder.
    EXPECT_FALSE(CfConvertToPlaceholder(*h, bytes("wsfile:2"), 0));
    CloseHandle(*h);
}

// Opening and asking for the info are separate steps. A plain file opens fine and is turned down
// only by the info call, and the sync root itself answers as a placeholder.
TEST_F(PlaceholdersTest, PlaceholderInfoProbe) {
    create("", {file_record("p.txt", 10, "wsfile:p")});
    std::ofstream(b("plain.txt")) << "x";
    struct Case {
        std::string path;
        HResult open_code;  // kOk: the open works
        HResult info_code;  // kOk: it is a placeholder
        std::string identity;
    };
    // When the parent is missing the open gives kFileNotFound, but when the parent is a file it
    // gives kPathNotFound. In the rows where the open fails, info_code is not looked at.
    for (const auto& c : std::vector<Case>{{p("p.txt"), hr::kOk, hr::kOk, "wsfile:p"},
                                           {root.string(), hr::kOk, hr::kOk, ""},
                                           {p("plain.txt"), hr::kOk, hr::kNotACloudFile, ""},
                                           {p("missing"), hr::kFileNotFound, hr::kOk, ""},
                                           {p("missing/below"), hr::kFileNotFound, hr::kOk, ""},
                                           {p("plain.txt/below"), hr::kPathNotFound, hr::kOk, ""}}) {
        SCOPED_TRACE(c.path);
        auto h = CreateFileW(c.path);
        if (c.open_code != hr::kOk) {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().code, c.open_code);
            continue;
        }
        ASSERT_TRUE(h);
        auto info = CfGetPlaceholderInfo(*h);
        // The handle is closed before the result is examined, so no assertion can leave the test
        // with it open.
        CloseHandle(*h);
        if (c.info_code != hr::kOk) {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().code, c.info_code);
            continue;
        }
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->identity, bytes(c.identity));
    }
    // The probe never hydrates.
    EXPECT_FALSE(record("p.txt").state.hydrated);
}

// An exclusive open shuts out a second one until the first handle is closed. The third open proves
// that closing really gives the file back.
TEST_F(PlaceholdersTest, ExclusiveHandlesAndUpdateRules) {
    create("", {file_record("f", 10, "wsfile:f")});
    std::ofstream(b("plain")) << "x";
    auto first = CfOpenFileWithOplock(p("f"), open_flags::kExclusive | open_flags::kWriteAccess);
    ASSERT_TRUE(first);
    auto second = CfOpenFileWithOplock(p("f"), open_flags::kExclusive | open_flags::kWriteAccess);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, hr::kSharingViolation);
    ASSERT_TRUE(CfCloseHandle(*first));
    auto third = CfOpenFileWithOplock(p("f"), 3);
    ASSERT_TRUE(third);
    CfCloseHandle(*third);

    EXPECT_FALSE(CfOpenFileWithOplock(p("missing"), 3));
    // Opening does not require a placeholder, so a plain file gets a handle; the update is the
    // step that refuses it, with kNotACloudFile.
    auto plain = CfOpenFileWithOplock(p("plain"), 3);
    ASSERT_TRUE(plain);
    auto u = CfUpdatePlaceholder(*plain, nullptr, {}, {}, update_flags::kMarkInSync);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().code, hr::kNotACloudFile);
    CfCloseHandle(*plain);
}

// A fault is used up by the call it hits. Each case therefore runs the same call twice: the first
// must fail, the second must work with nothing reset in between.
TEST_F(PlaceholdersTest, InjectedFaultsFailTheNextCallOnly) {
    create("", {file_record("f", 10, "wsfile:f")});
    struct Case {
        FaultPoint point;
        std::function<bool()> call;
    };
    // Opens and closes a handle around each call, so a failed first call leaves nothing open that
    // could disturb the second.
    auto with_handle = [&](auto fn) {
        auto h = CreateFileW(p("f"));
        bool ok = fn(*h);
        CloseHandle(*h);
        return ok;
    };
    std::vector<Case> cases = {
        {FaultPoint::CreatePlaceholders,
         [&] {
             // The counter gives every call a new name, so the call after the fault creates a
             // fresh file instead of meeting an existing one.
             static int n = 0;
             std::vector<PlaceholderCreateInfo> r = {file_record("n" + std::to_string(n++), 1, "wsfile:n")};
             return CfCreatePlaceholders(root.string(), r, 0, nullptr).has_value();
         }},
        {FaultPoint::GetPlaceholderInfo, [&] { return with_handle([](Handle h) { return CfGetPlaceholderInfo(h).has_value(); }); }},
        {FaultPoint::UpdatePlaceholder,
         [&] { return with_handle([](Handle h) { return CfUpdatePlaceholder(h, nullptr, {}, {}, 2).has_value(); }); }},
        {FaultPoint::OpenFileWithOplock,
         [&] {
             auto h = CfOpenFileWithOplock(p("f"), 3);
             // The handle must be given back after a successful open; the failed one has none to
             // close.
             if (h) CfCloseHandle(*h);
             return h.has_value();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.point));
        // The fault is armed just before the pair of calls. Swapping the two checks below would
        // break the test, because the fault hits whichever call comes first.
        layer->faults().fail_next(c.point, CfError{hr::kFail, "boom"});
        EXPECT_FALSE(c.call());
        EXPECT_TRUE(c.call());
    }
}

TEST_F(PlaceholdersTest, AttributesLiveInTheStateRecordAndSurviveConversion) {
    std::ofstream(b("desktop.ini")) << "[.ShellClassInfo]";
    // The attributes are set while the file is still plain, so the check after conversion shows
    // that converting takes them over instead of starting anew.
    ASSERT_TRUE(SetFileAttributesW(p("desktop.ini"), attributes::kHidden | attributes::kSystem));
    EXPECT_EQ(*GetFileAttributesW(p("desktop.ini")), attributes::kHidden | attributes::kSystem);
    auto h = CreateFileW(p("desktop.ini"));
    ASSERT_TRUE(CfConvertToPlaceholder(*h, bytes("root"), 0x9));
    CloseHandle(*h);
    EXPECT_EQ(record("desktop.ini").state.attributes, attributes::kHidden | attributes::kSystem);
    // The root reports the directory attribute before any has been set on it, and adding kSystem
    // afterwards keeps both.
    EXPECT_EQ(*GetFileAttributesW(root.string()), attributes::kDirectory);
    ASSERT_TRUE(SetFileAttributesW(root.string(), attributes::kDirectory | attributes::kSystem));
    EXPECT_EQ(*GetFileAttributesW(root.string()), attributes::kDirectory | attributes::kSystem);

    // The notification is recorded by the layer, which lets the test check the path without a
    // shell listening.
    SHChangeNotify(0x1000, 0x5, root.string());
    auto shell = layer->recorder().shell_notifications();
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].path, root.string());
}

}  // namespace
}  // namespace quilta::cf
