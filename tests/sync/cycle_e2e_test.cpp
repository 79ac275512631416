// One sync timer tick over the real database file and the fake service over HTTP: the token with
// too little life is refreshed at the service, the walks list their containers there, a workspace
// the service no longer lists leaves the database and reaches the applier as a Delete, and the
// round ends stamped and complete. The listings of containers stand in for the tree syncs.
#include <mutex>

#include <fmt/format.h>

#include "db/helpers/settings.hpp"
#include "stored/notify.hpp"
#include "sync/mod.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

using cloud_filter::PlaceholderOp;
using stored::DiffApplier;
using stored::set_diff_applier;

class CycleEndToEnd : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        previous_applier = set_diff_applier([this](state::AppState&, std::vector<PlaceholderOp> ops) {
            std::lock_guard lock(mutex);
            for (auto& op : ops) applied.push_back(std::move(op));
        });
    }
    void TearDown() override {
        set_diff_applier(std::move(previous_applier));
        SyncWorld::TearDown();
    }
    void exec(const std::string& sql) { ASSERT_TRUE(conn().exec(sql)) << sql; }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        auto c = conn();
        SQLite::Statement s(c.db(), sql);
        while (s.executeStep()) out.push_back(s.getColumn(0).getText());
        return out;
    }
    void workspace_row(const std::string& id, const std::string& folder) {
        exec(fmt::format("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
                         "perm_member_manage, intelligence, user_status, org_domain) "
                         "VALUES ('{0}', 'r', '{1}', '{1}', 'p', 'p', 0, 'joined', 'acme')",
                         id, folder));
    }

    // Stand-ins for the tree syncs: the listings succeed, the node sync lists the root over HTTP.
    std::shared_ptr<SyncServices> services() {
        auto s = make_sync_services();
        auto listed = [](state::AppState&, db::DbConnection&) -> rt::Task<bool> { co_return true; };
        s->sync_orgs = listed;
        s->sync_all_workspaces = listed;
        s->sync_user_shares = listed;
        s->load_stale_workspace_ids = [](db::DbConnection&, const std::string&) -> Result<Ids> { return Ids{"Wgone"}; };
        s->sync_workspace_nodes = [](state::AppState& app, db::DbConnection&, std::string id) -> rt::Task<NodeSyncOutcome> {
            storage::ListingBreaker breaker;
            auto listing = list_folder_with_auth_retry(app, ContainerRef::workspace(id), "root", breaker);
            auto result = co_await std::move(listing);
            NodeSyncOutcome o;
            o.container_id = id;
            o.complete = result.has_value();
            if (o.complete) o.listed_parents.insert("root");
            co_return o;
        };
        s->update_workspace_sync_activity = [](db::DbConnection& c, const std::string& id, const std::string& at) -> VoidResult {
            return c.exec(fmt::format("UPDATE workspaces SET last_sync_activity = '{}' WHERE workspace_id = '{}'", at, id));
        };
        s->emit = [this](std::string_view e) {
            std::lock_guard lock(mutex);
            emitted.emplace_back(e);
        };
        return s;
    }

    DiffApplier previous_applier;
    std::mutex mutex;
    std::vector<PlaceholderOp> applied;  // guarded by mutex
    std::vector<std::string> emitted;    // guarded by mutex
};

TEST_F(CycleEndToEnd, ATickRefreshesListsRemovesTheUnlistedWorkspaceAndCompletes) {
    exec("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('O1', 'r', 'acme', 'Acme', 1)");
    workspace_row("W1", "ws-one");
    workspace_row("W2", "ws-two");
    workspace_row("Wgone", "ws-gone");
    add_folder("W1", "root", "F1", "Docs");
    add_folder("W2", "root", "F2", "Plans");
    // Twenty minutes of life left: refreshed before the walk; the fake issues access-1.
    log_in("old", {"access-1"}, app().clock().wall_now() + std::chrono::seconds(1200));

    run(sync_task(SyncApp{session->app_state_ptr(), services(), rt::Runtime::global().executor()}));

    EXPECT_EQ(fake->count("v1.0/oauth/token"), 1u);
    EXPECT_EQ(app().get_auth_session()->access_token, "access-1");
    // The first tick of this account walks every container, each listed once with the new token.
    EXPECT_EQ(listings("W1"), 1u);
    EXPECT_EQ(listings("W2"), 1u);
    EXPECT_EQ(listings("Wgone"), 0u);
    EXPECT_EQ(column("SELECT workspace_id FROM workspaces ORDER BY workspace_id"), (std::vector<std::string>{"W1", "W2"}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM workspaces WHERE last_sync_activity IS NOT NULL"), std::vector<std::string>{"2"});
    {
        auto c = conn();
        EXPECT_EQ(db::load_setting_value(c, db::kInitialSyncCompleteKey), "1");
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(applied.size(), 1u);
        const auto* gone = std::get_if<cloud_filter::DeleteOp>(&applied[0]);
        ASSERT_NE(gone, nullptr);
        EXPECT_EQ(gone->path.filename(), "ws-gone");
        EXPECT_EQ(emitted, (std::vector<std::string>{"sync-status-changed", "sync-complete", "sync-status-changed"}));
    }
    EXPECT_FALSE(app().cadence.sync_running.load());
    EXPECT_EQ(app().cadence.clean_streak.load(), 0u);  // the first walk was requested
}

}  // namespace
}  // namespace quilta::sync::testing
