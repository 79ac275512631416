// Placing service ids in the stored tree, and the long poll's activity placement on top of it.
#include <gtest/gtest.h>

#include "sync/activity_mapping.hpp"
#include "sync/node_resolution.hpp"
#include "sync/propagation.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace quilta::sync::testing {
namespace {

const std::string kGrouped = "abcde-fghij-klmno-pqrst-uvwxy-z123";  // a 29-character id, grouped
const std::string kDashless = "abcdefghijklmnopqrstuvwxyz123";

// The tree covers the awkward shapes: F1 holds the folder temp_9, which holds the file deep; one
// folder points at a parent with no row, and one file sits in another workspace.
class ResolutionTest : public SyncDbTest {
protected:
    void SetUp() override {
        SyncDbTest::SetUp();
        folder("workspace", "F1", "W1", "W1", "Docs");
        folder("workspace", "temp_9", "W1", "F1", "New");
        folder("workspace", kGrouped, "W1", "W1", "Grouped");
        folder("workspace", "orphan-parent-child", "W1", "missing", "Lost");
        file("workspace", "top", "W1", "W1", "a.txt");
        file("workspace", "deep", "W1", "temp_9", "b.txt");
        file("workspace", "in-f1", "W1", "F1", "c.txt");
        file("workspace", "elsewhere", "W2", "W2", "d.txt");
        exec("UPDATE workspace_folders SET server_folder_id = 'SRV-F1' WHERE folder_id = 'F1'");
        exec("UPDATE workspace_folders SET server_folder_id = 'SRV-T9' WHERE folder_id = 'temp_9'");
        exec("UPDATE workspace_files SET server_file_id = 'SRV-DEEP' WHERE file_id = 'deep'");
        // F1 starts each test without a service id, while temp_9 and deep have one. Tests that
        // need F1's id set it themselves.
        exec("UPDATE workspace_folders SET server_folder_id = NULL WHERE folder_id = 'F1'");
    }
    const state::LongPollTarget ws = state::workspace_key("W1");
};

// A parent named by an event is returned by its service id, and the workspace's own id is folded
// into root. Matching is exact, so Root finds nothing.
TEST_F(ResolutionTest, EventParent) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"root", "root"},
        {"W1", "root"},
        {"Root", std::nullopt},
        {kDashless, kGrouped},      // 29 characters: grouped before the lookup and returned so
        {"F-1", std::nullopt},      // other dashed ids stay as given
        {"SRV-T9", "SRV-T9"},       // the service id, not the stored temporary id
        {"in-f1", std::nullopt},    // a file is no folder
        {"nothing", std::nullopt},
    };
    auto& c = conn();
    for (const auto& [in, out] : cases) EXPECT_EQ(resolve_event_parent(c, ws, in), out) << in;
}

// A node resolves to the folder that holds it, not to itself: SRV-DEEP is found as deep, whose
// parent temp_9 is answered as SRV-T9.
TEST_F(ResolutionTest, EventNode) {
    exec("UPDATE workspace_folders SET server_folder_id = 'SRV-F1' WHERE folder_id = 'F1'");
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"top", "root"},                   // stored parent is the container
        {"in-f1", "SRV-F1"},               // the parent's service id
        {"SRV-DEEP", "SRV-T9"},            // found by its service id
        {"temp_9", "SRV-F1"},              // a folder node
        {"orphan-parent-child", std::nullopt},  // parent row missing
        {"elsewhere", std::nullopt},       // another container
    };
    auto& c = conn();
    for (const auto& [in, out] : cases) EXPECT_EQ(resolve_event_node(c, ws, in), out) << in;
    // With the service id gone the same lookup falls back to the stored folder id.
    exec("UPDATE workspace_folders SET server_folder_id = NULL WHERE folder_id = 'F1'");
    EXPECT_EQ(resolve_event_node(c, ws, "in-f1"), "F1") << "a parent without a service id yet";
}

// Both container kinds share the same three endings: added, copied and created. Moves and restores
// are left out although they too can make a node appear, and the match is case-sensitive.
TEST_F(ResolutionTest, CreateEventNames) {
    for (const char* n : {"workspace_storage_file_added", "workspace_storage_file_copied", "workspace_storage_folder_created",
                          "share_storage_file_added", "share_storage_file_copied", "share_storage_folder_created"})
        EXPECT_TRUE(is_create_event(n)) << n;
    for (const char* n : {"workspace_storage_file_moved", "workspace_storage_file_restored", "workspace_storage_file_deleted",
                          "WORKSPACE_STORAGE_FILE_ADDED"})
        EXPECT_FALSE(is_create_event(n)) << n;
}

// The five expected numbers are keys seen, folder marks, unplaceable keys, stale aggregates and
// probes armed. An aggregate, the bare storage key, is dropped as stale when a folder was placed
// and its time is before the sent one: second 0 against second 5 is stale, second 9 is not. A
// parent named in the key outranks the stored one, so in-f1 under unknown stays unplaceable. Of
// the three keys in the last case one is counted.
TEST_F(ResolutionTest, ActivityPlacement) {
    exec("UPDATE workspace_folders SET server_folder_id = 'SRV-F1' WHERE folder_id = 'F1'");
    const std::string old_time = "2026-01-01T00:00:00Z", sent = "2026-01-01T00:00:05Z", newer = "2026-01-01T00:00:09Z";
    struct Case {
        const char* name;
        std::map<std::string, std::string> activity;
        std::optional<std::string> sent;
        ActivityPlacement expected;
        std::vector<std::string> marked;  // folder marks of W1
    };
    const Case cases[] = {
        {"a lone aggregate is unplaceable", {{"storage", old_time}}, sent, {1, 0, 1, 0, 0}, {}},
        {"a folder and a covered aggregate", {{"storage:SRV-F1", newer}, {"storage", old_time}}, sent, {2, 1, 0, 1, 0}, {"SRV-F1"}},
        {"a newer aggregate stays unplaceable", {{"storage:SRV-F1", newer}, {"storage", newer}}, sent, {2, 1, 1, 0, 0}, {"SRV-F1"}},
        {"no sent time: never stale", {{"storage:SRV-F1", newer}, {"storage", old_time}}, std::nullopt, {2, 1, 1, 0, 0}, {"SRV-F1"}},
        {"a known file marks its folder", {{"storage:in-f1", newer}, {"storage:top", newer}}, sent, {2, 2, 0, 0, 0}, {"SRV-F1", "root"}},
        {"a new node under a known folder arms a probe", {{"storage:fresh:SRV-F1", newer}}, sent, {1, 1, 0, 0, 1}, {"SRV-F1"}},
        {"an unknown parent is unplaceable", {{"storage:in-f1:unknown", newer}}, sent, {1, 0, 1, 0, 0}, {}},
        {"an unknown node without a parent", {{"storage:fresh", newer}}, sent, {1, 0, 1, 0, 0}, {}},
        {"other keys are ignored", {{"storagex", newer}, {"comments:1", newer}, {"storage:a:b:c", newer}}, sent, {1, 0, 1, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& marks = *app.state->dirty_marks;
        // The cases share one state, so marks from the previous one would spoil the count below.
        marks.clear_dirty_marks();
        EXPECT_EQ(place_storage_activity(*app.state, ws, c.activity, c.sent), c.expected);
        for (const auto& f : c.marked) EXPECT_TRUE(marks.folder_mark(ws, f)) << f;
        std::size_t n = 0;
        // The count catches extra marks, for example one set on the local id F1 in place of
        // SRV-F1.
        for (const auto& f : {"SRV-F1", "root", "F1", "unknown", "fresh"}) n += marks.folder_mark(ws, f) ? 1 : 0;
        EXPECT_EQ(n, c.marked.size());
    }
}

TEST_F(ResolutionTest, PlacementCap) {
    for (std::size_t n : {kPlacementCap, kPlacementCap + 1}) {
        std::map<std::string, std::string> activity;
        for (std::size_t i = 0; i < n; ++i) activity["storage:missing-" + std::to_string(i)] = "t";
        activity["storage:top"] = "t";
        // Keys missing-1 to missing-(n-1) and top make exactly n, one of which can be placed. At
        // the cap top marks root and n-1 remain unplaceable; one key more and the whole batch is
        // unplaceable without a lookup, so even top is not marked.
        activity.erase("storage:missing-0");
        const auto placed = place_storage_activity(*app.state, ws, activity, std::nullopt);
        EXPECT_EQ(placed.keys, n);
        EXPECT_EQ(placed.folder_marks, n == kPlacementCap ? 1u : 0u) << "65 keys are looked up not at all";
        EXPECT_EQ(placed.unplaceable, n == kPlacementCap ? n - 1 : n);
    }
}

}  // namespace
}  // namespace quilta::sync::testing
