#include "platform/cloudfiles/fuse/node_table.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quilta::cf::fuse_detail
