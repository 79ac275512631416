// The change feed the directory watch consumes, fed by the harness front: what programs change
// is reported, the layer's own work is not.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/cloudfiles/feed_scenario.hpp"

namespace quilta::cf {
namespace {

using testing::file_record;

class HarnessFeedTest : public testing::LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        provider->children[root.string()] = {file_record("h.bin", 13, "wsfile:h")};
        provider->contents[p("h.bin")] = "cloud content";
        connect();
        ASSERT_TRUE(front->list(root.string()));
    }
    testing::FeedLog log;
};

TEST_F(HarnessFeedTest, ChangesThroughTheHarnessAreReportedAndTheLayersOwnWorkIsNot) {
    auto id = front->core().add_change_feed(root.string(), log.callback());
    testing::HarnessOps ops(*front);
    auto outside = tmp.path() / "outside.txt";
    std::ofstream(outside) << "elsewhere";
    EXPECT_EQ(run_feed_scenario(ops, log, root, outside, "h"), testing::expected_feed_steps());

    // A refused or failed operation changed nothing, so it reports nothing.
    ASSERT_TRUE(front->create_file(p("keep.txt")));
    (void)log.take(root.string(), "h");
    EXPECT_EQ(front->make_directory(p("keep.txt")).error().errnum, EEXIST);
    EXPECT_EQ(front->remove(p("missing.txt")).error().errnum, ENOENT);
    EXPECT_EQ(log.take(root.string(), "h"), std::vector<testing::FeedEvent>{});

    front->core().remove_change_feed(id);
    ASSERT_TRUE(front->make_directory(p("later")));
    EXPECT_EQ(log.take(root.string(), "h"), std::vector<testing::FeedEvent>{});
    EXPECT_EQ(log.errors(), std::vector<std::string>{});
}

// A program holding a file open for writing: the layer knows it has a writer until it closes,
// and the close is reported only when the file was written meanwhile, as the mount's last
// release reports it.
TEST_F(HarnessFeedTest, AWriterKeepsTheFileOpenForWritingAndItsCloseTellsWhetherItWrote) {
    auto id = front->core().add_change_feed(root.string(), log.callback());
    ASSERT_TRUE(front->create_file(p("w.txt"), "one"));
    for (const bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "written while open" : "only opened");
        (void)log.take(root.string(), "w", true);
        ASSERT_TRUE(front->open_writer(p("w.txt")));
        EXPECT_EQ(IsOpenForWriting(p("w.txt")), CfResult<bool>(true));
        if (writes) {
            ASSERT_TRUE(front->write(p("w.txt"), 3, " two"));
        }
        (void)log.take(root.string(), "w");
        ASSERT_TRUE(front->close_writer(p("w.txt")));
        EXPECT_EQ(IsOpenForWriting(p("w.txt")), CfResult<bool>(false));
        const std::vector<testing::FeedEvent> closes =
            writes ? std::vector<testing::FeedEvent>{{watch::EventKind::Access, watch::ModifyKind::Any, {"X.txt"}}}
                   : std::vector<testing::FeedEvent>{};
        EXPECT_EQ(log.take(root.string(), "w", true), closes);
    }
    front->core().remove_change_feed(id);
}

TEST_F(HarnessFeedTest, PathsStartWithTheRootAsTheConsumerGaveIt) {
    std::vector<std::string> seen;
    auto id = front->core().add_change_feed(root.string() + "/", [&](Result<watch::Event> e) {
        if (e) seen.insert(seen.end(), e->paths.begin(), e->paths.end());
    });
    ASSERT_TRUE(front->make_directory(p("d")));
    ASSERT_TRUE(front->rename(p("d"), p("e")));
    front->core().remove_change_feed(id);
    EXPECT_EQ(seen, (std::vector<std::string>{root.string() + "/d", root.string() + "/d", root.string() + "/e"}));
}

}  // namespace
}  // namespace quilta::cf
