// The share tree sync end to end: the fake over HTTP holds a joined workspace with one internal
// share and four external shares (two of one title, one "send", one of 5,000 nodes); both share
// listings, each stored external share's pass and sweep fill the real database, and "Shared with
// me" on the FUSE mount shows exactly the stored external shares' trees. A share removed at the
// fake then turns stale, while a failing workspace-share listing holds the internal one back.
#include <SQLiteCpp/SQLiteCpp.h>

#include "db/helpers/shares.hpp"
#include "json/time.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/share/list.hpp"
#include "sync/share/mod.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/sync/share_json.hpp"
#include "tests/sync_e2e/tree_mount_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using Json = nlohmann::json;

class ShareTreeOnTheMount : public TreeOnTheMount {
protected:
    void arrange() override {
        org("o1", "Acme", "acme.example");
        {
            std::lock_guard lock(account->mutex);
            account->workspaces = Json::array({{{"id", "W1"}, {"folder_name", "f-W1"}, {"name", "Team"},
                                                {"perm_join", "member"}, {"perm_member_manage", "admin"},
                                                {"intelligence", false}, {"user_status", "joined"},
                                                {"org_domain", "acme.example"}}});
            auto joined = [](const std::string& id, Json extra) {
                extra["user_status"] = "joined";
                return share_json(id, std::move(extra));
            };
            account->user_shares = Json::array({joined("SA", {{"title", "Plans"}}), joined("SB", {{"title", "Plans"}}),
                                                joined("SS", {{"title", "Sent files"}, {"share_type", "send"}}),
                                                joined("SL", {{"title", "Archive ☃"}})});
            account->workspace_shares["W1"] = Json::array({joined("SI", {{"title", "Inside"}, {"parent_workspace", "W1"}})});
        }
        add_dir("workspace", "W1", "root", "wd", "docs");
        add("workspace", "W1", "wd", "wf", "w.txt", 2);
        add_dir("share", "SA", "root", "a1", "Entwürfe");
        add("share", "SA", "a1", "a2", "plan ü.txt", 12);
        add("share", "SB", "root", "b1", "budget.xlsx", 34);
        add("share", "SS", "root", "s1", "sent.bin", 5);
        add("share", "SI", "root", "i1", "inside.txt", 6);
        // 5,000 nodes: 50 folders of 99 files each.
        for (int d = 0; d < 50; ++d) {
            const auto dir = fmt::format("L{}", d);
            add_dir("share", "SL", "root", dir, fmt::format("Kiste {:02}", d));
            for (int f = 0; f < 99; ++f) add("share", "SL", dir, fmt::format("{}f{}", dir, f), fmt::format("n{}.txt", f), f);
        }
    }

    // One round as the cycle runs it: the lists, then per stored external share the pass and sweep.
    bool sync_round(bool& workspace_shares_listed) {
        auto c = app_state->get_db_connection();
        EXPECT_TRUE(c);
        EXPECT_TRUE(rt::block_on(sync_all_workspaces(*app_state, *c)));
        const bool user_listed = rt::block_on(sync_user_shares(*app_state, *c));
        workspace_shares_listed = rt::block_on(sync_workspace_shares(*app_state, *c));
        auto external = db::load_external_shares(*c);
        EXPECT_TRUE(external);
        bool complete = true;
        for (const auto& share : external.value_or(std::vector<db::DbShare>{})) {
            const std::string walk_start = format_rfc3339(clock->wall_now());
            auto outcome = rt::block_on(sync_share_nodes(*app_state, *c, share.share_id));
            complete = complete && outcome.complete;
            if (outcome.complete)
                rt::block_on(sweep_stale_share_nodes(*app_state, *c, share.share_id, walk_start, outcome.pending_set,
                                                     outcome.listed_parents, outcome.placeholder_ops));
        }
        return complete && user_listed;
    }
    Ids stale(const std::string& cutoff, bool hold) {
        auto c = app_state->get_db_connection();
        auto ids = load_stale_share_ids(*c, cutoff, hold);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(ShareTreeOnTheMount, SharedWithMeShowsTheStoredExternalSharesAndARemovedShareTurnsStale) {
    bool listed = false;
    ASSERT_TRUE(sync_round(listed));
    ASSERT_TRUE(listed);

    std::map<std::string, std::string> folder_of;
    {
        auto c = app_state->get_db_connection();
        auto visible = db::load_visible_external_shares(*c);
        ASSERT_TRUE(visible);
        for (const auto& [share, name] : *visible) folder_of[share.share_id] = name;
    }
    ASSERT_EQ(folder_of.size(), 3u) << "SA, SB and SL; neither SS (send) nor SI (internal)";
    EXPECT_EQ(folder_of.count("SS") + folder_of.count("SI"), 0u);
    EXPECT_NE(folder_of.at("SA"), folder_of.at("SB"));

    mount();
    if (!handle) return;
    std::set<std::string> expected;
    for (const auto& [id, name] : folder_of) insert_fake_tree(expected, "share/" + id, name);
    EXPECT_EQ(expected.size(), 3u + 2u + 1u + 5'000u);
    expect_same_tree(expected, mounted_tree("Shared with me"));

    // SB leaves the fake; a later round lists the rest, so only SB's stamp stays behind.
    clock->advance(5s);
    const std::string cutoff = format_rfc3339(clock->wall_now());
    {
        std::lock_guard lock(account->mutex);
        account->user_shares.erase(1);
    }
    clock->advance(5s);
    ASSERT_TRUE(sync_round(listed));
    ASSERT_TRUE(listed);
    EXPECT_EQ(stale(cutoff, false), (Ids{"SB"}));

    // With the workspace-share listing failing, SI's stamp grows old too, but the hold keeps it.
    clock->advance(5s);
    const std::string later_cutoff = format_rfc3339(clock->wall_now());
    fake->script("v1.0/workspace/W1/list/shares/", fake::Script::answer(fake::FakeResponse::error(500, 1, "down")).repeat(-1));
    clock->advance(5s);
    sync_round(listed);
    EXPECT_FALSE(listed);
    EXPECT_EQ(stale(later_cutoff, !listed), (Ids{"SB"}));
    EXPECT_EQ(stale(later_cutoff, false), (Ids{"SB", "SI"}));
}

}  // namespace
}  // namespace quilta::sync::testing
