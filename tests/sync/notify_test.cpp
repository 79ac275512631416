// The placeholder operation sink and the change notice.
#include <thread>

#include "base/log.hpp"
#include "state/app_state.hpp"
#include "sync/notify.hpp"

namespace quilta::sync {
namespace {

using cloud_filter::DeleteOp;

// Exercises two hand-offs of placeholder operations: a sink that is pushed to and drained whole,
// and a change notice that passes a diff to an installed applier. `del` builds the operations for
// both; they differ only by path, so a comparison shows order and identity at once. The sink tests
// own their sink, while the notice tests install the applier through a free function and so need a
// fixture that takes it out again.
PlaceholderOp del(const std::string& path) { return DeleteOp{path}; }

TEST(PlaceholderOpSink, DrainReturnsPushOrderOnceAndTheSinkStaysUsable) {
    PlaceholderOpSink sink;
    EXPECT_TRUE(drain_placeholder_op_sink(sink).empty());
    push_placeholder_ops(sink, del("/a"));
    push_placeholder_ops(sink, del("/b"));
    EXPECT_EQ(drain_placeholder_op_sink(sink), (std::vector{del("/a"), del("/b")}));
    EXPECT_TRUE(drain_placeholder_op_sink(sink).empty());
    push_placeholder_ops(sink, del("/c"));
    EXPECT_EQ(drain_placeholder_op_sink(sink), std::vector{del("/c")});
}

TEST(PlaceholderOpSink, PushesRacingDrainsAreNeitherLostNorDuplicated) {
    PlaceholderOpSink sink;
    constexpr int kPushes = 2000;
    std::vector<PlaceholderOp> drained;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        for (int i = 0; i < kPushes; ++i) push_placeholder_ops(sink, del(std::to_string(i)));
        done = true;
    });
    // `done` is set after the last push, so once this loop ends all pushes have been made, though
    // the latest may still lie in the sink.
    while (!done) {
        auto part = drain_placeholder_op_sink(sink);
        drained.insert(drained.end(), part.begin(), part.end());
    }
    pusher.join();
    // Takes what was pushed after the last drain in the loop; without it the size check could fall
    // short.
    auto rest = drain_placeholder_op_sink(sink);
    drained.insert(drained.end(), rest.begin(), rest.end());
    ASSERT_EQ(drained.size(), std::size_t{kPushes});
    // There is one pusher, so the joined parts must read 0 to 1999 in order; comparing by index
    // finds a swap that the size alone would hide.
    for (int i = 0; i < kPushes; ++i) EXPECT_EQ(drained[i], del(std::to_string(i)));
}

class NotifyTest : public ::testing::Test {
protected:
    // The appliers capture locals of a test body by reference, so none may stay installed once
    // that body has returned.
    void TearDown() override { set_diff_applier({}); }
    state::AppState app;
    log::Capture capture;
};

TEST_F(NotifyTest, FullResyncOnlyLogsOneTraceLine) {
    int applied = 0;
    set_diff_applier([&](state::AppState&, std::vector<PlaceholderOp>) { ++applied; });
    notify_filesystem_changed(app, {FilesystemChange::FullResync{}});
    EXPECT_EQ(applied, 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr(R"("level":"TRACE")"));
    EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr(
        "notify_filesystem_changed: FullResync no-op on Windows (next sync will diff)"));
    EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr("quilta_desktop_lib::sync::notify"));
}

TEST_F(NotifyTest, AnEmptyDiffCallsAndLogsNothing) {
    int applied = 0;
    set_diff_applier([&](state::AppState&, std::vector<PlaceholderOp>) { ++applied; });
    notify_filesystem_changed(app, {FilesystemChange::Diff{}});
    EXPECT_EQ(applied, 0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(NotifyTest, ADiffReachesTheApplierInOrderOrIsDroppedWithoutOne) {
    notify_filesystem_changed(app, {FilesystemChange::Diff{{del("/x")}}});
    EXPECT_TRUE(capture.contains("notify_filesystem_changed: no placeholder applier, diff dropped"));

    std::vector<PlaceholderOp> seen;
    set_diff_applier([&](state::AppState& a, std::vector<PlaceholderOp> ops) {
        EXPECT_EQ(&a, &app);
        seen = std::move(ops);
    });
    notify_filesystem_changed(app, {FilesystemChange::Diff{{del("/b"), del("/a")}}});
    EXPECT_EQ(seen, (std::vector{del("/b"), del("/a")}));
}

}  // namespace
}  // namespace quilta::sync
