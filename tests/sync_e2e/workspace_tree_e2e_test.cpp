// The workspace tree sync end to end: the fake service over HTTP holds three organisations'
// workspaces and a joined workspace of 10,000 nodes; the list sync, each joined workspace's pass,
// sweep and stamp fill the real database, and `find` on the FUSE mount shows exactly the fake's
// trees. Later runs change only stamps, then carry a rename and, 60 s on, a delete.
#include <SQLiteCpp/SQLiteCpp.h>

#include "db/helpers/settings.hpp"
#include "json/time.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/sync_e2e/tree_mount_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using Json = nlohmann::json;

// Seeds the fake with a workspace list and node trees, then drives the sync through sync_round()
// as often as the test needs. A round gathers the placeholder ops of the joined workspaces in one
// list, and the test judges a run by the number and kind of those ops. The first round fills the
// database before the mount; the later ones run with the mount up and the clock moved forward by
// hand. The ids in `joined` are collected while the list is built and decide which workspaces a
// round walks.
class WorkspaceTreeOnTheMount : public TreeOnTheMount {
protected:
    // Three organisations: Acme holds the big workspace, a small one and one not joined.
    void arrange() override {
        org("o1", "Acme", "acme.example");
        org("o2", "Beta Ω", "beta.example");
        org("o3", "Gamma", "gamma.example");
        Json list = Json::array();
        auto ws = [&](const std::string& id, const std::string& name, const std::string& domain, const char* status) {
            list.push_back({{"id", id}, {"folder_name", "f-" + id}, {"name", name}, {"perm_join", "member"},
                            {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", status},
                            {"org_domain", domain}});
            // An invited workspace stays in the service's list but is not walked by sync_round().
            if (std::string(status) == "joined") joined.push_back(id);
            // Held just for this call, since add() and add_dir() take the same mutex themselves.
            std::lock_guard lock(storage->mutex);
            storage->container("workspace", id);
        };
        ws("WB", "Big Tree ✓", "acme.example", "joined");
        ws("WS", "Small", "acme.example", "joined");
        ws("WN", "Not Joined", "acme.example", "invited");
        ws("W3", "Drei", "beta.example", "joined");
        ws("W4", "Vier", "beta.example", "joined");
        ws("W5", "Five", "gamma.example", "joined");
        ws("W6", "Six", "gamma.example", "joined");
        {
            std::lock_guard lock(account->mutex);
            account->workspaces = list;
        }
        add("WS", "root", "s1", "notes.txt", 11);
        add_dir("W3", "root", "w3d", "Ordner é");
        add("W3", "w3d", "w3f", "datei.bin", 3);
        add("W4", "root", "w4f", "x.txt", 1);
        add("W5", "root", "w5f", "five.txt", 5);
        add_dir("W6", "root", "w6d", "empty dir");
        // A file in the workspace that was not joined. expected_tree() leaves WN out, so if it
        // reached the mount it would be reported as extra.
        add("WN", "root", "wnf", "hidden.txt", 9);
        // 10,000 nodes over four levels, one folder of 1,200 children, names with Unicode.
        std::size_t n = 0;
        for (int i = 0; i < 150; ++i) add("WB", "root", fmt::format("r{}", i), fmt::format("wurzel-{} ☀.txt", i), 100 + i), ++n;
        add_dir("WB", "root", "big", "Groß ☃"), ++n;
        // The size is the index, so b0 is an empty file and must be listed with size 0.
        for (int i = 0; i < 1200; ++i) add("WB", "big", fmt::format("b{}", i), fmt::format("teil-{:04}.dat", i), i), ++n;
        // One l2 folder brings 1 + 5 + 3 * (1 + 29) = 96 nodes, one l1 folder 1 + 10 * 96 = 961,
        // and nine of them 8,649. With the 150 files, the big folder and its 1,200 children that
        // makes 10,000.
        for (int a = 0; a < 9; ++a) {
            const auto l1 = fmt::format("a{}", a);
            add_dir("WB", "root", l1, fmt::format("Ebene {} – α", a)), ++n;
            for (int b = 0; b < 10; ++b) {
                const auto l2 = fmt::format("{}b{}", l1, b);
                add_dir("WB", l1, l2, fmt::format("Teil {}", b)), ++n;
                for (int f = 0; f < 5; ++f) add("WB", l2, l2 + fmt::format("f{}", f), fmt::format("doc {}.md", f), 7), ++n;
                for (int c = 0; c < 3; ++c) {
                    const auto l3 = fmt::format("{}c{}", l2, c);
                    add_dir("WB", l2, l3, fmt::format("Blatt {} 🍂", c)), ++n;
                    for (int f = 0; f < 29; ++f) add("WB", l3, l3 + fmt::format("f{}", f), fmt::format("n{}.txt", f), f), ++n;
                }
            }
        }
        // The test's op and line counts rest on this total. A fatal failure here keeps the test
        // body from running.
        ASSERT_EQ(n, 10'000u);
    }
    // Hides the base method of the same name, so the call inside must name TreeOnTheMount.
    void add(const std::string& ws, const std::string& parent, const std::string& id, const std::string& name,
             std::uint64_t size) {
        TreeOnTheMount::add("workspace", ws, parent, id, name, size);
    }
    void add_dir(const std::string& ws, const std::string& parent, const std::string& id, const std::string& name) {
        TreeOnTheMount::add_dir("workspace", ws, parent, id, name);
    }

    // The fake's joined trees as `find` should print them.
    std::set<std::string> expected_tree() {
        const std::map<std::string, std::pair<std::string, std::string>> where{
            {"WB", {"Acme", "Big Tree ✓"}}, {"WS", {"Acme", "Small"}}, {"W3", {"Beta Ω", "Drei"}},
            {"W4", {"Beta Ω", "Vier"}},     {"W5", {"Gamma", "Five"}},  {"W6", {"Gamma", "Six"}}};
        // The top level of the mount. "Shared with me" is expected even though no share is seeded.
        std::set<std::string> out{"Acme", "Beta Ω", "Gamma", "Shared with me"};
        for (const auto& [ws, place] : where) insert_fake_tree(out, "workspace/" + ws, place.first + "/" + place.second);
        return out;
    }

    struct Run {
        Ops ops;
        std::uint64_t pass_anchor_bumps = 0;
        bool complete = true;
    };
    // One round as the cycle runs it: the list, then per joined workspace the pass, its sweep and stamp.
    Run sync_round() {
        Run r;
        auto c = app_state->get_db_connection();
        EXPECT_TRUE(c);
        EXPECT_TRUE(rt::block_on(sync_all_workspaces(*app_state, *c)));
        for (const auto& id : joined) {
            // Taken before the pass begins, because the sweep is given the moment the walk started
            // and not when it ended.
            const std::string walk_start = format_rfc3339(clock->wall_now());
            const auto before = db::read_sync_anchor(*c);
            auto outcome = rt::block_on(sync_workspace_nodes(*app_state, *c, id));
            // Read right around the pass, so anchor changes made by the list sync or by the sweep
            // are not counted.
            r.pass_anchor_bumps += db::read_sync_anchor(*c) - before;
            r.complete = r.complete && outcome.complete;
            // After an incomplete pass, nodes that were merely not reached would look gone, so
            // neither the sweep nor the stamp runs.
            if (outcome.complete) {
                rt::block_on(sweep_stale_workspace_nodes(*app_state, *c, id, walk_start, outcome.pending_set,
                                                         outcome.listed_parents, outcome.placeholder_ops));
                EXPECT_TRUE(update_workspace_sync_activity(*c, id, format_rfc3339_z(clock->wall_now())));
            }
            // Collected after the sweep, which is handed the same list and can add its deletes to
            // it.
            for (auto& op : outcome.placeholder_ops) r.ops.push_back(std::move(op));
        }
        return r;
    }
    std::vector<std::string> joined;
};

TEST_F(WorkspaceTreeOnTheMount, TheMountShowsTheFakesTreesAndLaterRunsCarryOnlyChanges) {
    auto first = sync_round();
    ASSERT_TRUE(first.complete);
    // The 10,000 nodes of WB and the six in the other joined workspaces; the workspace folders
    // themselves yield no op here.
    EXPECT_EQ(first.ops.size(), 10'000u + 6u);
    mount();
    // A skip inside mount() does not end this test, so it has to stop here without a handle.
    if (!handle) return;
    const auto expected = expected_tree();
    expect_same_tree(expected, mounted_tree());
    // 10,000 + 6 nodes, the 6 joined workspace folders and the 4 top-level folders.
    EXPECT_EQ(expected.size(), 10'000u + 6u + 6u + 4u);

    clock->advance(5s);
    auto second = sync_round();
    EXPECT_TRUE(second.complete);
    EXPECT_TRUE(second.ops.empty());
    EXPECT_EQ(second.pass_anchor_bumps, 0u);

    {
        // The handlers share this state, so the rename and the removal are made under one lock and
        // a listing cannot fall between them.
        std::lock_guard lock(storage->mutex);
        auto& c = storage->containers.at("workspace/WB");
        c.nodes.at("a0b0").name = "Umbenannt ✎";
        ++c.nodes.at("a0b0").version;
        c.nodes.erase("r7");
        c.deleted.insert("r7");
        ++c.changes;
    }
    clock->advance(5s);
    auto renamed = sync_round();
    // The renamed folder holds 95 nodes, yet a single op carries the rename. The vanished r7 adds
    // none: this round just sets its missing_since.
    ASSERT_EQ(renamed.ops.size(), 1u);
    const auto* rename = std::get_if<cloud_filter::RenameOp>(&renamed.ops[0]);
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->new_path.filename().string(), "Umbenannt ✎");
    EXPECT_EQ(sql_text("SELECT missing_since IS NOT NULL FROM workspace_files WHERE file_id = 'r7'"), "1");

    // The second round in which r7 is absent comes 60 s after the one that marked it, and now its
    // row goes and a delete is issued.
    clock->advance(60s);
    auto deleted = sync_round();
    ASSERT_EQ(deleted.ops.size(), 1u);
    const auto* del = std::get_if<cloud_filter::DeleteOp>(&deleted.ops[0]);
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->path, root / "Acme" / "Big Tree ✓" / "wurzel-7 ☀.txt");
    EXPECT_EQ(sql_text("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'r7'"), "0");
}

}  // namespace
}  // namespace quilta::sync::testing
