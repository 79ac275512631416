#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "platform/cloudfiles/store.hpp"
#include "tests/cloudfiles/fixture.hpp"

namespace quilta::cf {
namespace {

using testing::TempDir;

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

TEST_F(StoreTest, IdentityAndStateRoundTripAtEverySize) {
    // 4096 bytes is above what fits beside the record, so it takes the side store.
    for (std::size_t size : {1u, 100u, 3584u, 3585u, 4096u}) {
        SCOPED_TRACE(size);
        std::string rel = "f" + std::to_string(size);
        touch(rel);
        std::vector<std::uint8_t> id(size);
        for (std::size_t i = 0; i < size; ++i) id[i] = static_cast<std::uint8_t>(i * 7 + 1);
        PlaceholderState st{true, false, true, true, 0x6, 123456789012LL, 133000000000000000LL};
        ASSERT_TRUE(store->write(rel, st, id));
        auto rec = store->read(rel);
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

TEST_F(StoreTest, MissingItemIsFileNotFoundAndPlainItemIsNone) {
    auto missing = store->read("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, hr::kFileNotFound);
    touch("plain");
    auto plain = store->read("plain");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain);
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

TEST(FileTimes, ConvertBothWays) {
    // 2021-01-01T00:00:00Z
    FileTime ft = 132539328000000000LL;
    auto ts = filetime_to_timespec(ft);
    EXPECT_EQ(ts.tv_sec, 1609459200);
    EXPECT_EQ(ts.tv_nsec, 0);
    EXPECT_EQ(timespec_to_filetime(ts), ft);
    EXPECT_EQ(timespec_to_filetime(filetime_to_timespec(ft + 1234567)), ft + 1234567);
}

}  // namespace
}  // namespace quilta::cf
