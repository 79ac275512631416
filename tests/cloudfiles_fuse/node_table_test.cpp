#include "platform/cloudfiles/fuse/node_table.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace quilta::cf::fuse_detail {
namespace {

// A folder moved over another whose node the kernel still holds below it: the name goes to the
// moved node, and the stale node's forget leaves it alone.
TEST(NodeTable, AMoveOverAHeldNameGivesItToTheMovedNodeAndTheOldNodeLetsGoOfNothing) {
    NodeTable table;
    const Attr folder{.st = {.st_mode = S_IFDIR | 0755}};
    const Attr file{.st = {.st_mode = S_IFREG | 0644}};
    table.remember("y", folder, table.changes());
    const auto stale = table.remember("y/1", file, table.changes());
    table.remember("x", folder, table.changes());
    const auto moved = table.remember("x/1", file, table.changes());

    table.moved("x", "y");
    EXPECT_EQ(table.find("y/1"), moved);
    EXPECT_EQ(table.path_of(moved), "y/1");
    EXPECT_EQ(table.path_of(stale), std::nullopt);
    EXPECT_EQ(table.find("x/1"), std::nullopt);

    table.forget(stale, 1);
    EXPECT_EQ(table.find("y/1"), moved);
    EXPECT_EQ(table.path_of(moved), "y/1");
    table.forget(moved, 1);
    EXPECT_EQ(table.find("y/1"), std::nullopt);
}

// A node keeps its attributes packed: what the kernel is shown comes back whole, through a
// lookup, a listing and a read of the item's own.
TEST(NodeTable, AttributesKeptWithANodeComeBackWhole) {
    NodeTable table;
    Attr folder{.st = {.st_mode = S_IFDIR | 0755}};
    folder.settled = true;
    table.remember("d", folder, table.changes());
    Attr file;
    file.st.st_ino = 0x1'0000'0002;
    file.st.st_mode = S_IFREG | 0640;
    file.st.st_nlink = 3;
    file.st.st_uid = 1000;
    file.st.st_gid = 1001;
    file.st.st_rdev = 7;
    file.st.st_size = 5'000'000'123;
    file.st.st_blocks = 9'765'626;
    file.st.st_blksize = 1 << 20;
    file.st.st_atim = {1'700'000'001, 111'111'111};
    file.st.st_mtim = {1'700'000'002, 222'222'222};
    file.st.st_ctim = {1'700'000'003, 999'999'999};
    file.attributes = 0x2;
    const auto ino = table.remember("d/f", file, table.changes());
    auto same = [&](const Attr& got) {
        EXPECT_EQ(std::memcmp(&got.st, &file.st, sizeof file.st), 0);
        EXPECT_EQ(got.attributes, file.attributes);
        EXPECT_EQ(got.settled, file.settled);
    };
    auto hit = table.cached("d/f", false);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, ino);
    same(hit->second);
    std::vector<Listed> listed{{.name = "f", .disk_ino = file.st.st_ino}};
    table.find_listed("d", listed);
    ASSERT_TRUE(listed[0].known);
    same(listed[0].attr);
    auto own = table.attr_at("d/f");
    ASSERT_TRUE(own);
    same(*own);
    auto dir = table.attr_at("d");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->settled);
}

}  // namespace
}  // namespace quilta::cf::fuse_detail
