/*
 * Checks how the placeholder store keeps a record and an identity with items of a backing folder,
 * and reads them back or refuses them. The store tests name items by path relative to that folder
 * and look at a result with two layers: whether the read worked, and whether the item is a
 * placeholder at all. Several go round the store with plain system calls, to copy its attributes,
 * grow a file or count descriptors. The record and time tests at the end touch no disk and convert
 * values in memory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/cloudfiles/folders.hpp"
#include "platform/cloudfiles/store.hpp"
#include "tests/cloudfiles/fixture.hpp"

namespace quilta::cf {
namespace {

using testing::TempDir;

// The temporary folder is declared before the store, so the store is destroyed first, while its
// files still exist. The optional lets SetUp build the store after the backing folder is there and
// lets a test end it early.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp.path() / "backing");
        store.emplace(tmp.path() / "backing", tmp.path() / "side");
    }
    void touch(const std::string& rel) { std::ofstream(tmp.path() / "backing" / rel) << "x"; }
    TempDir tmp;
    std::optional<PlaceholderStore> store;
};

// The sizes lie on both sides of 3584 bytes, the largest identity kept inline, so 3584 and 3585
// take different routes through the store.
TEST_F(StoreTest, IdentityAndStateRoundTripAtEverySize) {
    // 4096 bytes is above what fits beside the record, so it takes the side store.
    for (std::size_t size : {1u, 100u, 3584u, 3585u, 4096u}) {
        SCOPED_TRACE(size);
        std::string rel = "f" + std::to_string(size);
        touch(rel);
        std::vector<std::uint8_t> id(size);
        // Byte 0 is 1, byte 1 is 8, and byte 73 is 512 cut to 0. The pattern does not repeat
        // within 256 bytes, so shifted bytes compare unequal, and the zero shows whether the
        // identity is cut like a C string.
        for (std::size_t i = 0; i < size; ++i) id[i] = static_cast<std::uint8_t>(i * 7 + 1);
        PlaceholderState st{true, false, true, true, 0x6, 123456789012LL, 133000000000000000LL};
        ASSERT_TRUE(store->write(rel, st, id));
        auto rec = store->read(rel);
        // The outer result says the read worked, the inner one that the item is a placeholder;
        // both must hold before the dereferences below.
        ASSERT_TRUE(rec && *rec);
        EXPECT_EQ((*rec)->identity, id);
        EXPECT_EQ((*rec)->state, st);
        // Shrinking back to an inline identity drops the side entry's role.
        ASSERT_TRUE(store->write(rel, st, testing::bytes("wsfile:1")));
        EXPECT_EQ((**store->read(rel)).identity, testing::bytes("wsfile:1"));
    }
}

TEST_F(StoreTest, RefusesIdentitiesAbove4096Bytes) {
    touch("f");
    std::vector<std::uint8_t> id(4097, 1);
    EXPECT_FALSE(store->write("f", PlaceholderState{}, id));
}

// Attributes can be copied, but the packed record carries an inode number. Both files exist at the
// same time, so their numbers differ and the record of one cannot describe the other.
TEST_F(StoreTest, CopiedXattrsDoNotMakeAPlaceholder) {
    touch("a");
    ASSERT_TRUE(store->write("a", PlaceholderState{}, testing::bytes("wsfile:1")));
    auto a = tmp.path() / "backing" / "a";
    auto c = tmp.path() / "backing" / "copy";
    touch("copy");
    for (const char* name : {kStateXattr, kIdentityXattr}) {
        std::vector<char> buf(256);
        auto n = ::getxattr(a.c_str(), name, buf.data(), buf.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(::setxattr(c.c_str(), name, buf.data(), static_cast<std::size_t>(n), 0), 0);
    }
    auto rec = store->read("copy");
    ASSERT_TRUE(rec);
    EXPECT_FALSE(*rec);
    EXPECT_TRUE(*store->read("a"));
}

// A read has three outcomes: an error for a missing item, success with an empty value for a plain
// one, and success with a record.
TEST_F(StoreTest, MissingItemIsFileNotFoundAndPlainItemIsNone) {
    auto missing = store->read("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, hr::kFileNotFound);
    touch("plain");
    auto plain = store->read("plain");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain);
}

// An item the store just made for a listing is read back once from what it wrote, and that read
// matches the item as it is on disk, whatever happened to it in between; an item made otherwise
// holds nothing in memory.
TEST_F(StoreTest, ARecordJustMadeIsReadOnceFromMemoryAndMatchesTheDisk) {
    // What happens to the item between its making and the first read. Each value but Nothing would
    // leave a record kept in memory out of date.
    enum class Between { Nothing, StateWritten, ContentGrew, Cleared };
    struct Case {
        const char* name;
        bool folder;
        std::size_t identity_size;  // above 3584 it lives in the side store
        bool with_identity;
        Between between;
        bool read_soon = true;
    };
    const std::vector<Case> cases = {
        {"file, identity asked", false, 12, true, Between::Nothing},
        {"file, no identity asked", false, 12, false, Between::Nothing},
        {"folder", true, 12, true, Between::Nothing},
        {"identity in the side store", false, 4000, true, Between::Nothing},
        {"state written since", false, 12, true, Between::StateWritten},
        {"content grew since", false, 12, true, Between::ContentGrew},
        {"made plain since", false, 12, true, Between::Cleared},
        {"not made for a listing", false, 12, true, Between::Nothing, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = "item" + std::to_string(n++);
        const auto path = tmp.path() / "backing" / rel;
        if (c.folder) std::filesystem::create_directory(path);
        else touch(rel);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        std::vector<std::uint8_t> id(c.identity_size, 'i');
        const PlaceholderState made{true, c.folder, false, false, 0x2, 7, 133000000000000000LL};
        ASSERT_TRUE(store->write_new_open(fd, st, made, id, c.read_soon));
        ::close(fd);
        // The count is exact and not a running total, because the read in the previous case used
        // up its record.
        EXPECT_EQ(store->fresh_records(), c.read_soon ? 1u : 0u);
        PlaceholderState changed = made;
        changed.in_sync = false;
        switch (c.between) {
            case Between::Nothing: break;
            case Between::StateWritten: ASSERT_TRUE(store->write_state(rel, changed)); break;
            // The one byte from touch grows to five, so a disk size remembered from the first stat
            // no longer fits.
            case Between::ContentGrew: std::ofstream(path, std::ios::app) << "more"; break;
            case Between::Cleared: store->clear(rel); break;
        }
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now), 0);
        auto first = store->read(rel, now, c.with_identity);
        EXPECT_EQ(store->fresh_records(), 0u);
        auto again = store->read(rel, now, c.with_identity);  // from disk: nothing is kept now
        ASSERT_TRUE(first && again);
        ASSERT_EQ(first->has_value(), again->has_value());
        EXPECT_EQ(first->has_value(), c.between != Between::Cleared);
        // A cleared item gives an empty value on both reads, and dereferencing it below would be
        // undefined.
        if (!first->has_value()) continue;
        const auto& a = **first;
        const auto& b = **again;
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.state, c.between == Between::StateWritten ? changed : made);
        EXPECT_EQ(a.identity, b.identity);
        EXPECT_EQ(a.identity, c.with_identity ? id : std::vector<std::uint8_t>{});
        EXPECT_EQ(a.is_directory, b.is_directory);
        EXPECT_EQ(a.inode, b.inode);
        EXPECT_EQ(a.disk_size, b.disk_size);
        EXPECT_EQ(a.identity_external, b.identity_external);
    }
}

// The descriptors this process holds of folders at or below `dir`: the kernel names each by its
// path, or cannot name one whose path is longer than a page.
int descriptors_below(const std::filesystem::path& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // readlink cuts a long target silently and adds no terminating zero, so the buffer is far
        // larger than a page and the string is resized to the returned length.
        std::string target(1 << 16, '\0');
        const auto length = ::readlink(e.path().c_str(), target.data(), target.size());
        if (length < 0) {
            if (errno == ENAMETOOLONG) ++n;
            continue;
        }
        target.resize(static_cast<std::size_t>(length));
        if (target.rfind(dir.string(), 0) == 0) ++n;
    }
    return n;
}

// Folders of 255 bytes, 40 deep (10 KiB below the backing folder, several times what the kernel
// takes as one path), made one below the other as a program would make them, step by step.
TEST_F(StoreTest, ReachesItemsSeveralTimesPathMaxBelowTheBackingFolder) {
    std::string rel;
    // An O_PATH descriptor serves as a starting point for mkdirat and openat. Each step passes one
    // 255-byte name, so no call here sees a path that is too long.
    int dir = ::open((tmp.path() / "backing").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 40; ++i) {
        const std::string name(255, static_cast<char>('a' + i % 26));
        ASSERT_EQ(::mkdirat(dir, name.c_str(), 0700), 0);
        const int below = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        ASSERT_GE(below, 0);
        dir = below;
        // After 40 rounds this is 40 names and 39 slashes: 40 * 255 + 39 = 10239 bytes.
        rel += (rel.empty() ? "" : "/") + name;
    }
    const int fd = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "deep", 4), 4);
    ::close(fd);
    const auto file = rel + "/f";
    const PlaceholderState state{true, false, true, false, 0x2, 4, 133000000000000000LL};
    auto written = store->write(file, state, testing::bytes("wsfile:deep"));
    ASSERT_TRUE(written) << written.error().text().substr(0, 200);
    auto rec = store->read(file);
    ASSERT_TRUE(rec) << rec.error().text();
    ASSERT_TRUE(*rec);
    EXPECT_EQ((*rec)->state, state);
    EXPECT_EQ((*rec)->identity, testing::bytes("wsfile:deep"));
    EXPECT_EQ((*rec)->disk_size, 4);
    struct stat st {};
    EXPECT_EQ(lstat_at(store->at(rel), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A folder missing on the way must end as ENOENT, as for a short path, though this path cannot
    // go to the kernel whole.
    EXPECT_EQ(lstat_at(store->at(rel + "/missing/f"), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

// However many folders are used, only a bounded few stay open between calls, and none once the
// store is gone.
TEST_F(StoreTest, KeepsAFewFolderDescriptorsOpenAndClosesThemWithTheStore) {
    const auto backing = tmp.path() / "backing";
    for (int i = 0; i < 300; ++i) {
        std::filesystem::create_directory(backing / ("d" + std::to_string(i)));
        touch("d" + std::to_string(i) + "/f");
    }
    // The second round comes back to a folder after 299 others were used, so one whose descriptor
    // was closed meanwhile must be opened again.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 300; ++i) {
            auto rec = store->read("d" + std::to_string(i) + "/f");
            ASSERT_TRUE(rec) << rec.error().text();
        }
    }
    EXPECT_LE(descriptors_below(backing), static_cast<int>(FolderTable::kKept) + 1);
    store.reset();
    EXPECT_EQ(descriptors_below(backing), 0);
}

TEST(StateRecord, RejectsForeignOrDamagedBytes) {
    auto packed = pack_state(PlaceholderState{true, true, false, false, 2, 5, 6}, 42, false, 3);
    auto u = unpack_state(packed);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->inode, 42u);
    EXPECT_EQ(u->identity_length, 3u);
    auto shorter = packed;
    shorter.pop_back();
    EXPECT_FALSE(unpack_state(shorter));
    auto other_version = packed;
    other_version[0] = 9;
    EXPECT_FALSE(unpack_state(other_version));
}

TEST(StateRecord, KeepsTheShownModeAndChangeTimeAndReadsTheFormerLayout) {
    PlaceholderState s;
    s.in_sync = true;
    s.logical_size = 7;
    s.mode = 0;  // 0000 is a mode like any other
    s.change_time = 1797000000123456789;
    auto packed = pack_state(s, 42, false, 3);
    auto u = unpack_state(packed);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->state, s);
    // A record written before modes were kept: 40 bytes, version 1; the backing item's mode and
    // change time show.
    std::vector<std::uint8_t> former(packed.begin(), packed.begin() + 40);
    // Both layouts agree in their first 40 bytes apart from the version, so cutting the new record
    // and setting byte 0 gives one in the former layout.
    former[0] = 1;
    auto old = unpack_state(former);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->state.mode, std::nullopt);
    EXPECT_EQ(old->state.change_time, std::nullopt);
    EXPECT_EQ(old->state.logical_size, 7);
    EXPECT_EQ(old->inode, 42u);
}

TEST(FileTimes, ConvertBothWays) {
    // 2021-01-01T00:00:00Z
    FileTime ft = 132539328000000000LL;
    auto ts = filetime_to_timespec(ft);
    // A file time counts 100 ns steps from 1601: 132539328000000000 / 10^7 = 13253932800 s, less
    // the 11644473600 s up to 1970, gives 1609459200.
    EXPECT_EQ(ts.tv_sec, 1609459200);
    EXPECT_EQ(ts.tv_nsec, 0);
    EXPECT_EQ(timespec_to_filetime(ts), ft);
    // 1234567 steps are 123456700 ns, so the part below a second has to survive both ways without
    // rounding.
    EXPECT_EQ(timespec_to_filetime(filetime_to_timespec(ft + 1234567)), ft + 1234567);
}

}  // namespace
}  // namespace quilta::cf
