// The workspace tree sync end to end: the fake service over HTTP holds three organisations'
// workspaces and a joined workspace of 10,000 nodes; the list sync, each joined workspace's pass,
// sweep and stamp fill the real database, and `find` on the FUSE mount shows exactly the fake's
// trees. Later runs change only stamps, then carry a rename and, 60 s on, a delete.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <set>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "base/paths.hpp"
#include "cloud_filter/change_callbacks.hpp"
#include "cloud_filter/connection.hpp"
#include "db/helpers/settings.hpp"
#include "json/time.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::sync::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct FakeNode {
    std::string path;  // under the workspace folder
    bool folder = false;
    std::uint64_t size = 0;
};

class WorkspaceTreeOnTheMount : public cloud_filter::testing::CallbacksTest {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available here";
        CallbacksTest::SetUp();
        for (auto& [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"HOME", tmp.path()}, {"XDG_DATA_HOME", tmp.path() / "xdg"}, {"XDG_CONFIG_HOME", tmp.path() / "config"}})
            env.emplace_back(name, value.string());
        ASSERT_EQ(base::default_sync_root_path(), root);
        layer->set_ticket_timeout(30s);
        sql("INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1')");

        fake = std::make_unique<fake::FakeService>();
        storage = fake::install_storage_handlers(*fake);
        account = fake::install_account_handlers(*fake);
        api::ApiConfig config;
        config.api_base_url = fake->base_url();
        config.web_base_url = fake->base_url();
        ctx = std::make_shared<api::ApiContext>(config);
        api::install_api_context(ctx);
        app_state = std::make_shared<state::AppState>(clock, 1);
        app_state->set_db_pool(*pool);
        state::AuthSession session{"tok", std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000)),
                                   "user-1", "user@example.com", "r0"};
        ASSERT_TRUE(app_state->replace_auth_session_if_unchanged(std::nullopt, session));
        arrange();
    }
    void TearDown() override {
        handle.reset();
        api::install_api_context(nullptr);
        ctx.reset();
        fake.reset();
        if (app_state) CallbacksTest::TearDown();
    }

    // Three organisations: Acme holds the big workspace, a small one and one not joined.
    void arrange() {
        org("o1", "Acme", "acme.example");
        org("o2", "Beta Ω", "beta.example");
        org("o3", "Gamma", "gamma.example");
        Json list = Json::array();
        auto ws = [&](const std::string& id, const std::string& name, const std::string& domain, const char* status) {
            list.push_back({{"id", id}, {"folder_name", "f-" + id}, {"name", name}, {"perm_join", "member"},
                            {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", status},
                            {"org_domain", domain}});
            if (std::string(status) == "joined") joined.push_back(id);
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
        add("WN", "root", "wnf", "hidden.txt", 9);
        // 10,000 nodes over four levels, one folder of 1,200 children, names with Unicode.
        std::size_t n = 0;
        for (int i = 0; i < 150; ++i) add("WB", "root", fmt::format("r{}", i), fmt::format("wurzel-{} ☀.txt", i), 100 + i), ++n;
        add_dir("WB", "root", "big", "Groß ☃"), ++n;
        for (int i = 0; i < 1200; ++i) add("WB", "big", fmt::format("b{}", i), fmt::format("teil-{:04}.dat", i), i), ++n;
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
        ASSERT_EQ(n, 10'000u);
    }
    void add(const std::string& ws, const std::string& parent, const std::string& id, const std::string& name,
             std::uint64_t size) {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", ws, parent, id, name, size, "h-" + id);
    }
    void add_dir(const std::string& ws, const std::string& parent, const std::string& id, const std::string& name) {
        std::lock_guard lock(storage->mutex);
        storage->add_folder("workspace", ws, parent, id, name);
    }

    // The fake's joined trees as `find` should print them: "path" for folders, "path size" for files.
    std::set<std::string> expected_tree() {
        const std::map<std::string, std::pair<std::string, std::string>> where{
            {"WB", {"Acme", "Big Tree ✓"}}, {"WS", {"Acme", "Small"}}, {"W3", {"Beta Ω", "Drei"}},
            {"W4", {"Beta Ω", "Vier"}},     {"W5", {"Gamma", "Five"}},  {"W6", {"Gamma", "Six"}}};
        std::set<std::string> out{"Acme", "Beta Ω", "Gamma", "Shared with me"};
        std::lock_guard lock(storage->mutex);
        for (const auto& [ws, place] : where) {
            const std::string top = place.first + "/" + place.second;
            out.insert(top);
            const auto& nodes = storage->containers.at("workspace/" + ws).nodes;
            for (const auto& [id, node] : nodes) {
                if (id == "root") continue;
                std::string path = node.name;
                for (auto p = node.parent; !p.empty() && p != "root"; p = nodes.at(p).parent) path = nodes.at(p).name + "/" + path;
                out.insert(node.type == "folder" ? top + "/" + path : fmt::format("{}/{} {}", top, path, node.size));
            }
        }
        return out;
    }
    std::set<std::string> mounted_tree() {
        std::set<std::string> out;
        for (const char* type : {"d", "f"}) {
            auto found = quilta::testing::run_program(
                {"find", root.string(), "-mindepth", "1", "-type", type, "-printf", type == std::string("d") ? "%P\\n" : "%P %s\\n"},
                tmp.path());
            EXPECT_EQ(found.status, 0) << found.err;
            std::istringstream lines(found.out);
            for (std::string line; std::getline(lines, line);) out.insert(line);
        }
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
            const std::string walk_start = format_rfc3339(clock->wall_now());
            const auto before = db::read_sync_anchor(*c);
            auto outcome = rt::block_on(sync_workspace_nodes(*app_state, *c, id));
            r.pass_anchor_bumps += db::read_sync_anchor(*c) - before;
            r.complete = r.complete && outcome.complete;
            if (outcome.complete) {
                rt::block_on(sweep_stale_workspace_nodes(*app_state, *c, id, walk_start, outcome.pending_set,
                                                         outcome.listed_parents, outcome.placeholder_ops));
                EXPECT_TRUE(update_workspace_sync_activity(*c, id, format_rfc3339_z(clock->wall_now())));
            }
            for (auto& op : outcome.placeholder_ops) r.ops.push_back(std::move(op));
        }
        return r;
    }
    std::string sql_text(const std::string& query) {
        SQLite::Statement q(conn->db(), query);
        EXPECT_TRUE(q.executeStep()) << query;
        return q.getColumn(0).getString();
    }
    void mount() {
        cloud_filter::ConnectOptions options;
        options.operations =
            std::make_shared<cloud_filter::ProviderCallbacks>(nullptr, cloud_filter::HydrationOptions{{}, &cache});
        options.serve_with_fuse = true;
        auto connected = cloud_filter::connect_provider(cloud_filter::ProviderApp{app_state, nullptr}, options);
        if (!connected && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << connected.error().message;
        ASSERT_TRUE(connected) << connected.error().message;
        handle = std::move(*connected);
    }

    std::shared_ptr<api::testing::StepClock> clock = std::make_shared<api::testing::StepClock>();
    std::unique_ptr<fake::FakeService> fake;
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::shared_ptr<fake::AccountEndpoints> account;
    std::shared_ptr<api::ApiContext> ctx;
    std::vector<std::string> joined;
    storage::DownloadCacheState cache;
    std::deque<cloud_filter::testing::EnvVar> env;
    std::unique_ptr<cloud_filter::ProviderHandle> handle;
};

TEST_F(WorkspaceTreeOnTheMount, TheMountShowsTheFakesTreesAndLaterRunsCarryOnlyChanges) {
    auto first = sync_round();
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.ops.size(), 10'000u + 6u);
    mount();
    if (!handle) return;
    const auto mounted = mounted_tree();
    const auto expected = expected_tree();
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), mounted.begin(), mounted.end(), std::back_inserter(missing));
    std::set_difference(mounted.begin(), mounted.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first: " << missing.front();
    EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first: " << extra.front();
    EXPECT_EQ(expected.size(), 10'000u + 6u + 6u + 4u);

    clock->advance(5s);
    auto second = sync_round();
    EXPECT_TRUE(second.complete);
    EXPECT_TRUE(second.ops.empty());
    EXPECT_EQ(second.pass_anchor_bumps, 0u);

    {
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
    ASSERT_EQ(renamed.ops.size(), 1u);
    const auto* rename = std::get_if<cloud_filter::RenameOp>(&renamed.ops[0]);
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->new_path.filename().string(), "Umbenannt ✎");
    EXPECT_EQ(sql_text("SELECT missing_since IS NOT NULL FROM workspace_files WHERE file_id = 'r7'"), "1");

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
